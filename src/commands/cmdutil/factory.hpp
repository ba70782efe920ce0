// What every command is built from: the services of the run (settings store,
// platform client, archiver, AWS services, release, browser, callback server,
// telemetry), the user's I/O, the run's context (its end and its clock) and
// what start-up hands in. Command groups see the run only through this; the
// command tree (root/) is built over it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/api_server.hpp"
#include "archiver/archiver.hpp"
#include "auth/auth.hpp"
#include "aws/aws.hpp"
#include "backend/backend.hpp"
#include "browser/browser.hpp"
#include "cli/command.hpp"
#include "commands/cmdutil/lifecycle.hpp"
#include "config/configs.hpp"
#include "config_manager/config_manager.hpp"
#include "model/context.hpp"
#include "model/errors.hpp"
#include "releases/release.hpp"
#include "telemetry/telemetry.hpp"
#include "term/io.hpp"
#include "util/scope_guard.hpp"

namespace kestro::commands::cmdutil {

class Factory {
 public:
  config::Configs* conf = nullptr;
  std::unique_ptr<api::IAPIServer> apiServer;
  std::unique_ptr<telemetry::IClient> client;  // absent when telemetry is off
  std::unique_ptr<releases::IRelease> release;
  std::string port;  // the callback server's listen address, ":" and a port
  std::unique_ptr<backend::IBackendService> backendAPI;
  std::unique_ptr<auth::IAuthService> authService;
  std::unique_ptr<browser::IBrowser> browser;
  std::unique_ptr<config_manager::IConfigManager> cfgManager;
  std::unique_ptr<aws::ISTSService> awsSTSService;
  std::unique_ptr<aws::ICloudFormationService> awsCloudFormationService;
  std::unique_ptr<archiver::IArchiver> archiverService;
  model::Channel* loginChan = nullptr;
  Lifecycle* exitChan = nullptr;

  term::IO* io = nullptr;
  // The running command's context: it ends on an interrupt or terminate, and
  // its clock is the one the command's waits go by.
  model::Context ctx;
  // The process arguments as given (the first is the invocation path).
  std::vector<std::string> osArgs;
  // The folder the blueprint commands work in; empty: the process's own.
  std::string workingFolder;
  Result<std::string> Getwd() const;

  // Sends the usage event of the command when a telemetry client exists.
  void trackEvent(const std::string& eventName, const std::vector<std::string>& errs = {});
  // trackEvent, then the exit notification.
  void trackEventAndExit(const std::string& eventName, const std::vector<std::string>& errs = {});

  // The ending every handler arranges at its start: on every way out it
  // records the usage event and sends the exit notification. A handler that
  // passes the run on to another one's ending releases its own.
  util::ScopeGuard Finally(std::string eventName) {
    return util::ScopeGuard([this, name = std::move(eventName)] { trackEventAndExit(name); });
  }
  // A handler's opening: the start record in the log (its text, with the
  // arguments and flags the handler runs with) and its ending (Finally).
  util::ScopeGuard Start(const std::string& logText, const nlohmann::json& fields, std::string eventName);

  // A group command's handler: its help, a 100 ms pause, a normal end.
  cli::Command::RunFn GroupRun();

  // Writes text to the user's standard output.
  void Print(const std::string& text) { io->Print(text); }

  // A command given --json: from the start of its handler, standard output
  // is kept for the one JSON document (PrintJSON), which stands in for the
  // command's table or success line; its progress, questions, notices and
  // failure messages go to standard error, worded as without --json.
  void KeepStdoutForJSON() { io->KeepStdoutForDocument(); }
  void PrintJSON(const nlohmann::json& doc);
};

// What every command's options record starts with: the factory it runs over
// and the positional arguments of the run.
struct Options {
  Factory* f = nullptr;
  std::vector<std::string> args;
};

// A run function that a test puts in the place of a command's own.
template <class Opts>
using RunF = std::function<Err(Opts&)>;

// Makes `cmd` run `run` (or the test's `runF`) over the options record, which
// the command's flags are bound into and which lives as long as the command.
template <class Opts>
void BindRun(cli::Command& cmd, std::shared_ptr<Opts> opts, RunF<Opts> runF, Err (*run)(Opts&)) {
  cmd.RunE = [opts, runF = std::move(runF), run](cli::Command&, const std::vector<std::string>& args) -> Err {
    opts->args = args;
    return runF ? runF(*opts) : run(*opts);
  };
}

// A new options record over the factory.
template <class Opts>
std::shared_ptr<Opts> NewOptions(Factory& f) {
  auto opts = std::make_shared<Opts>();
  opts->f = &f;
  return opts;
}

// The --json flag of the commands that have one.
void JSONFlag(cli::Command& cmd, bool* value);

// The text of a --json document: indented by two spaces and ended by a line
// feed. Control characters in its texts are written as JSON escapes
// ("\u001b"), DEL and the C1 controls as well, so a terminal that shows the
// document acts on none of them; a byte that is no UTF-8 becomes U+FFFD.
std::string JSONDocument(const nlohmann::json& doc);

// The fields map of a start log line: "args" with the positional arguments.
nlohmann::json ArgsField(const std::vector<std::string>& args);

}  // namespace kestro::commands::cmdutil
