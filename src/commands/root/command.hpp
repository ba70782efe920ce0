// The command service: the command context over the factory, one command
// object per group (created on first use) and the root command. Start-up
// builds it (run.hpp) and runs the tree it attaches.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"
#include "commands/cmdutil/gate.hpp"
#include "model/errors.hpp"

namespace kestro::commands {

using cmdutil::ArgsField;
using cmdutil::JSONDocument;
using cmdutil::JSONFlag;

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

// The command context: the services of the run (the factory it is) and the
// command objects built over them.
class command : public cmdutil::Factory, public Service {
 public:
  cli::Command rootCMD;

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

  // The shared operations of the context, done by the sign-in gate and the
  // argument readings of cmdutil/.
  Err AuthMiddleware(const std::string& eventName) { return cmdutil::SignInGate(*this).AuthMiddleware(eventName); }
  void loginFlow() { cmdutil::SignInGate(*this).loginFlow(); }
  Result<nlohmann::json> getProperties(const std::string& propsFile, const std::string& propsJSON);
  static void extractPackageAndVersion(const std::string& ref, std::string& name, std::string& version);
  static Err checkPackageVersion(const std::string& ref);
};

}  // namespace kestro::commands
