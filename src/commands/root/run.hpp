// What one run of the program is built from, in the order it starts: the
// built-in configuration and the user's settings, then the real services and
// the command context over them, then the rules of the process arguments.
// main only wires these to the worker thread, the signals and the exit.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "commands/cmdutil/lifecycle.hpp"
#include "commands/root/command.hpp"
#include "config/configs.hpp"
#include "config_manager/config_manager.hpp"
#include "model/context.hpp"
#include "telemetry/telemetry.hpp"
#include "term/io.hpp"

namespace kestro::commands {

using cmdutil::Lifecycle;

struct RunSettings {
  config::Configs conf;
  std::unique_ptr<config_manager::IConfigManager> cfgManager;
  config_manager::EnvConfig env;
  std::unique_ptr<telemetry::IClient> client;  // absent when telemetry is off
  std::string port;                            // the callback server's listen address
};

// The start-up: the first log record, the built-in configuration, the user
// settings, telemetry, the log file, the signed-in user and the callback
// port. False when the run cannot start; the reason has been printed.
bool ReadRunSettings(RunSettings& s);

// The command context over the real services, with its command tree
// attached. The settings must outlive it (the services point into them).
std::unique_ptr<command> NewRun(RunSettings& s, Lifecycle& lifecycle, model::Channel& loginChan, term::IO& io);

// The rules of the process arguments applied to the tree (startup.hpp): the
// root's version flag, bound to `versionFlag`, and the logo, written to
// `out`. Returns whether the run is in help mode.
bool ApplyStartupRules(cli::Command& root, const std::vector<std::string>& args, bool& versionFlag, std::ostream& out);

// The end of a run that the command's own ending decided: the exit
// clean-ups, then the process ends with the status.
[[noreturn]] void Finish(int status);

// The final step of every way out that is not a command's own end. Each of
// them is a run that did not do what was asked: a failed start-up, or an
// interrupted or terminated command. Status 1.
[[noreturn]] void FinalStep();

// An interrupt or terminate: the run's waits and its context are ended, the
// clean-ups run, the cursor goes to a line of its own, then the final step.
// `c` may be null (no context yet).
[[noreturn]] void EndOnSignal(Lifecycle& lifecycle, model::Channel& loginChan, command* c, term::IO& io,
                              bool fromKeyboard);

}  // namespace kestro::commands
