// The command service: the command context shared by every command object,
// the command objects and the root command.
#pragma once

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
#include "commands/lifecycle.hpp"
#include "config/configs.hpp"
#include "config_manager/config_manager.hpp"
#include "model/context.hpp"
#include "model/errors.hpp"
#include "releases/release.hpp"
#include "telemetry/telemetry.hpp"
#include "term/io.hpp"
#include "util/scope_guard.hpp"

namespace kestro::commands {

// Interfaces of the command objects: one getter and one builder per command.
class Command {
 public:
  virtual ~Command() = default;
  virtual cli::Command* Get() = 0;
  virtual void SetUp() = 0;
};

class SwitchCommand {  // TelemetryCommand and AutoUpdateCommand share this shape
 public:
  virtual ~SwitchCommand() = default;
  virtual cli::Command* Get() = 0;
  virtual cli::Command* GetDisable() = 0;
  virtual cli::Command* GetEnable() = 0;
  virtual cli::Command* GetStatus() = 0;
  virtual void SetUp() = 0;
  virtual void SetUpDisable() = 0;
  virtual void SetUpEnable() = 0;
  virtual void SetUpStatus() = 0;
};
using TelemetryCommand = SwitchCommand;
using AutoUpdateCommand = SwitchCommand;

class LoggerCommand : public SwitchCommand {
 public:
  virtual cli::Command* GetCleanup() = 0;
  virtual void SetUpCleanup() = 0;
};

class EnvironmentCommand {
 public:
  virtual ~EnvironmentCommand() = default;
  virtual cli::Command* Get() = 0;
  virtual cli::Command* GetCreate() = 0;
  virtual cli::Command* GetDisable() = 0;
  virtual cli::Command* GetEnable() = 0;
  virtual cli::Command* GetList() = 0;
  virtual void SetUp() = 0;
  virtual void SetUpCreate() = 0;
  virtual void SetUpDisable() = 0;
  virtual void SetUpEnable() = 0;
  virtual void SetUpList() = 0;
};

class CloudCommand {
 public:
  virtual ~CloudCommand() = default;
  virtual cli::Command* Get() = 0;
  virtual cli::Command* GetList() = 0;
  virtual void SetUp() = 0;
  virtual void SetUpList() = 0;
};

class BPrintCommand {
 public:
  virtual ~BPrintCommand() = default;
  virtual cli::Command* Get() = 0;
  virtual cli::Command* GetAdd() = 0;
  virtual cli::Command* GetAddRepo() = 0;
  virtual cli::Command* GetCreate() = 0;
  virtual cli::Command* GetCreateTF() = 0;
  virtual cli::Command* GetInit() = 0;
  virtual cli::Command* GetPrepare() = 0;
  virtual cli::Command* GetPublish() = 0;
  virtual cli::Command* GetRemove() = 0;
  virtual cli::Command* GetSearch() = 0;
  virtual cli::Command* GetStatus() = 0;
  virtual cli::Command* GetUpdate() = 0;
  virtual cli::Command* GetView() = 0;
  virtual void SetUp() = 0;
  virtual void SetUpAdd() = 0;
  virtual void SetUpAddRepo() = 0;
  virtual void SetUpCreate() = 0;
  virtual void SetUpCreateTF() = 0;
  virtual void SetUpInit() = 0;
  virtual void SetUpPrepare() = 0;
  virtual void SetUpPublish() = 0;
  virtual void SetUpRemove() = 0;
  virtual void SetUpSearch() = 0;
  virtual void SetUpStatus() = 0;
  virtual void SetUpUpdate() = 0;
  virtual void SetUpView() = 0;
};

class UserManagementCommand {
 public:
  virtual ~UserManagementCommand() = default;
  virtual cli::Command* GetLogin() = 0;
  virtual cli::Command* GetLogout() = 0;
  virtual cli::Command* GetWhoAmI() = 0;
  virtual void SetUpLogin() = 0;
  virtual void SetUpLogout() = 0;
  virtual void SetUpWhoAmI() = 0;
};

class command;

// What the rest of the program sees of the command service.
class Service {
 public:
  virtual ~Service() = default;
  virtual AutoUpdateCommand* AutoUpdate() = 0;
  virtual LoggerCommand* Logger() = 0;
  virtual CloudCommand* Cloud() = 0;
  virtual EnvironmentCommand* Environment() = 0;
  virtual Command* Install() = 0;
  virtual BPrintCommand* BPrint() = 0;
  virtual cli::Command* RootCMD() = 0;
  virtual TelemetryCommand* Telemetry() = 0;
  virtual Command* Version() = 0;
  virtual Command* UpdatePort() = 0;
  virtual UserManagementCommand* UserManagement() = 0;
  virtual Command* Update() = 0;
  virtual Command* Setup() = 0;
  // Attaches every command object's commands to the root, in the order of
  // the command tree.
  virtual void Attach() = 0;
  virtual command& Context() = 0;
};

// The command context.
class command : public Service {
 public:
  config::Configs* conf = nullptr;
  cli::Command rootCMD;
  std::unique_ptr<api::IAPIServer> apiServer;
  std::unique_ptr<telemetry::IClient> client;  // absent when telemetry is off
  std::unique_ptr<releases::IRelease> release;
  std::string port;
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
  // The running command's context; it ends on an interrupt or terminate.
  model::Context ctx;
  // The process arguments as given (the first is the invocation path).
  std::vector<std::string> osArgs;
  // The folder the blueprint commands work in; empty: the process's own.
  std::string workingFolder;
  Result<std::string> Getwd() const;

  // Command objects, created on first use.
  std::unique_ptr<UserManagementCommand> userManagement;
  std::unique_ptr<Command> updatePort;
  std::unique_ptr<Command> version;
  std::unique_ptr<Command> update;
  std::unique_ptr<TelemetryCommand> telemetry;
  std::unique_ptr<AutoUpdateCommand> autoUpdate;
  std::unique_ptr<LoggerCommand> logger;
  std::unique_ptr<EnvironmentCommand> environment;
  std::unique_ptr<Command> install;
  std::unique_ptr<CloudCommand> cloud;
  std::unique_ptr<BPrintCommand> bPrint;
  std::unique_ptr<Command> completion;
  std::unique_ptr<Command> setup;

  AutoUpdateCommand* AutoUpdate() override;
  LoggerCommand* Logger() override;
  CloudCommand* Cloud() override;
  EnvironmentCommand* Environment() override;
  Command* Install() override;
  BPrintCommand* BPrint() override;
  cli::Command* RootCMD() override { return &rootCMD; }
  TelemetryCommand* Telemetry() override;
  Command* Version() override;
  Command* UpdatePort() override;
  UserManagementCommand* UserManagement() override;
  Command* Update() override;
  Command* Setup() override;
  void Attach() override;
  command& Context() override { return *this; }
  // Builds every command object with its commands, in the tree's order, and
  // the root's own texts and handler (the version flag's answer, the help).
  void SetUpRoot();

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

  // The sign-in gate in front of the platform commands: no error when the
  // stored token verifies; offers a new sign-in when it has expired.
  Err AuthMiddleware(const std::string& eventName);
  // That gate as a handler opens with it: its failure logged, and the run
  // failing with status 1 and no second report (the user has been told).
  Err requireSignIn(const std::string& eventName);
  // The property map from a property file and/or a JSON object text.
  Result<nlohmann::json> getProperties(const std::string& propsFile, const std::string& propsJSON);
  // Splits "name@1.2.3" into name and version (empty when there is none).
  static void extractPackageAndVersion(const std::string& ref, std::string& name, std::string& version);
  // Null when the reference names no version or a well-formed one; else the
  // error that says the version after its "@" is not one.
  static Err checkPackageVersion(const std::string& ref);
  // Opens the sign-in page and starts the callback server; returns at once.
  void loginFlow();

  // How a wait for the browser sign-in ended.
  enum class SignInWait { SignedIn, Ended, TimedOut };
  // Waits for the sign-in that loginFlow started, for at most the sign-in
  // time limit: through the login notification (login), or by asking
  // Validate once a second (everyone else). A user at a terminal is told
  // that it waits and how to stop it; one who waited in vain, that it gave
  // up. Ended: the run is ending, or the sign-in cannot complete.
  SignInWait waitForSignIn(bool viaLoginNotification);

  // When a failed Validate means that the identity service could not be
  // asked at all (rather than a missing, refused or expired token): tells the
  // user so on standard error and returns true. No sign-in can help then.
  bool identityUnreachable(const Err& validateError);

  // When a failed Validate refused the sign-in of KESTRO_TOKEN: tells the
  // user so on standard error, naming the variable, and returns true. No
  // browser sign-in is offered then: it would not replace the variable.
  bool runTokenRefused(const Err& validateError);

  // Where a command that needs a valid token says that it has none.
  enum class TokenReport { ToParser, Printed };
  // The check of a command that needs a valid token: null when it is valid.
  // Otherwise the failure is logged and the run fails with status 1: an
  // identity service out of reach has been reported already; any other
  // reason is "Token is not valid: …", handed to the parser to report
  // (ToParser) or printed on standard output (Printed).
  Err requireValidToken(TokenReport how);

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

// The --json flag of the commands that have one.
void JSONFlag(cli::Command& cmd, bool* value);

// The text of a --json document: indented by two spaces and ended by a line
// feed. Control characters in its texts are written as JSON escapes
// ("\u001b"), DEL and the C1 controls as well, so a terminal that shows the
// document acts on none of them; a byte that is no UTF-8 becomes U+FFFD.
std::string JSONDocument(const nlohmann::json& doc);

// Factories of the command objects (one file per group).
std::unique_ptr<UserManagementCommand> NewUserManagement(command* c);
std::unique_ptr<Command> NewUpdatePort(command* c);
std::unique_ptr<Command> NewVersion(command* c);
std::unique_ptr<Command> NewUpdate(command* c);
std::unique_ptr<Command> NewCompletion(command* c);
std::unique_ptr<TelemetryCommand> NewTelemetry(command* c);
std::unique_ptr<AutoUpdateCommand> NewAutoUpdate(command* c);
std::unique_ptr<LoggerCommand> NewLogger(command* c);
std::unique_ptr<EnvironmentCommand> NewEnvironment(command* c);
std::unique_ptr<Command> NewInstall(command* c);
std::unique_ptr<CloudCommand> NewCloud(command* c);
std::unique_ptr<BPrintCommand> NewBPrint(command* c);
std::unique_ptr<Command> NewSetup(command* c);

// Opens the sign-in page with the callback port in its address.
void redirectUserToLoginPage(command* c);

// The fields map of a start log line: "args" with the positional arguments.
nlohmann::json ArgsField(const std::vector<std::string>& args);

}  // namespace kestro::commands
