// The setting switches: telemetry, logger and auto-update, each a group of
// status, enable and disable (logger also cleanup) over one setting of the
// user's settings file.
#pragma once

#include <memory>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"

namespace kestro::commands {

std::unique_ptr<TelemetryCommand> NewTelemetry(cmdutil::Factory& f);
std::unique_ptr<AutoUpdateCommand> NewAutoUpdate(cmdutil::Factory& f);
std::unique_ptr<LoggerCommand> NewLogger(cmdutil::Factory& f);

namespace switchcmd {

// The words of one switch command.
struct SwitchTexts {
  const char* key;       // the setting
  const char* startLog;  // "" = none
  const char* onText;
  const char* offText;
  bool logged;
  const char* failText;  // "{}" stands for the cause
  const char* event;
};

struct StatusOptions : cmdutil::Options {
  const SwitchTexts* texts = nullptr;
  // How a read failure is reported: logged under "error get environment
  // config" with "%v\n", or "%w" without a log line.
  bool logsReadFailure = true;
};
void NewCmdStatus(cli::Command& cmd, cmdutil::Factory& f, const char* shortText, const SwitchTexts& texts,
                  bool logsReadFailure, cmdutil::RunF<StatusOptions> runF = {});
Err statusRun(StatusOptions& opts);

struct SwitchOptions : cmdutil::Options {
  const SwitchTexts* texts = nullptr;
  bool value = false;  // what enable or disable sets
};
void NewCmdSwitch(cli::Command& cmd, cmdutil::Factory& f, const char* use, const char* shortText,
                  const SwitchTexts& texts, bool value, cmdutil::RunF<SwitchOptions> runF = {});
Err switchRun(SwitchOptions& opts);

struct CleanupOptions : cmdutil::Options {};
void NewCmdCleanup(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<CleanupOptions> runF = {});
Err cleanupRun(CleanupOptions& opts);

}  // namespace switchcmd
}  // namespace kestro::commands
