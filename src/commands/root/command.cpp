#include "commands/root/command.hpp"

#include "commands/auth/auth.hpp"
#include "commands/bprint/bprint.hpp"
#include "commands/cloud/cloud.hpp"
#include "commands/cmdutil/props.hpp"
#include "commands/env/env.hpp"
#include "commands/install/install.hpp"
#include "commands/setup/setup.hpp"
#include "commands/switches/switches.hpp"
#include "commands/update/update.hpp"
#include "commands/version/version.hpp"

namespace kestro::commands {

Result<nlohmann::json> command::getProperties(const std::string& propsFile, const std::string& propsJSON) {
  return cmdutil::getProperties(*this, propsFile, propsJSON);
}

void command::extractPackageAndVersion(const std::string& ref, std::string& name, std::string& version) {
  cmdutil::extractPackageAndVersion(ref, name, version);
}

Err command::checkPackageVersion(const std::string& ref) { return cmdutil::checkPackageVersion(ref); }

void command::SetUpRoot() {
  // Every command object builds its commands once, in the tree's order.
  UserManagement();
  UpdatePort();
  Version();
  Update();
  AutoUpdate();
  Telemetry();
  BPrint();
  Environment();
  Install();
  Logger();
  Setup();
  Cloud();

  cli::Command& root = rootCMD;
  root.Use = "kestro";
  root.Args = cli::ArgsRule::Root;
  root.Long =
      "kestro is a command-line interface (CLI) library designed for DevOps and Platform teams to manage "
      "Infrastructure as Code (IaC) at scale. \nFor more information, visit [" +
      conf->Services.ProductUrl + "] to learn more about Kestro.";
  command* self = this;
  root.RunE = [self](cli::Command& cmd, const std::vector<std::string>&) -> Err {
    const cli::Flag* f = cmd.LookupFlag("version");
    if (f && f->b && *f->b) {
      self->Print(fmt::format("kestro CLI by Velakestro version: {}\n", self->conf->Version));
      if (self->client) {
        nlohmann::json props{{"version", self->conf->Version}, {"command", "kestro version"}};
        if (Err e = self->client->Track("Execute Command", self->conf->GetUserID(), props)) {
          self->Print(fmt::format("Telemetry data wasn't sent. Error: {}\n", e));
        }
      }
      return nullptr;
    }
    cli::PrintHelp(cmd, *self->io);
    cmd.HelpOnlyRun = true;
    return nullptr;
  };
}

void command::Attach() {
  if (!completion) completion = NewCompletion(*this);
  rootCMD.AddCommand(completion->Get());
  rootCMD.AddCommand(UserManagement()->GetLogin());
  rootCMD.AddCommand(UserManagement()->GetLogout());
  rootCMD.AddCommand(UserManagement()->GetWhoAmI());
  rootCMD.AddCommand(UpdatePort()->Get());
  rootCMD.AddCommand(Version()->Get());
  rootCMD.AddCommand(Update()->Get());
  rootCMD.AddCommand(AutoUpdate()->Get());
  rootCMD.AddCommand(Telemetry()->Get());
  rootCMD.AddCommand(Logger()->Get());
  rootCMD.AddCommand(BPrint()->Get());
  rootCMD.AddCommand(Install()->Get());
  rootCMD.AddCommand(Setup()->Get());
  rootCMD.AddCommand(Cloud()->Get());
  rootCMD.AddCommand(Environment()->Get());
}

UserManagementCommand* command::UserManagement() {
  if (!userManagement) userManagement = NewUserManagement(*this);
  return userManagement.get();
}

Command* command::UpdatePort() {
  if (!updatePort) updatePort = NewUpdatePort(*this);
  return updatePort.get();
}

Command* command::Setup() {
  if (!setup) setup = NewSetup(*this);
  return setup.get();
}

Command* command::Version() {
  if (!version) version = NewVersion(*this);
  return version.get();
}

Command* command::Update() {
  if (!update) update = NewUpdate(*this);
  return update.get();
}

TelemetryCommand* command::Telemetry() {
  if (!telemetry) telemetry = NewTelemetry(*this);
  return telemetry.get();
}

AutoUpdateCommand* command::AutoUpdate() {
  if (!autoUpdate) autoUpdate = NewAutoUpdate(*this);
  return autoUpdate.get();
}

LoggerCommand* command::Logger() {
  if (!logger) logger = NewLogger(*this);
  return logger.get();
}

EnvironmentCommand* command::Environment() {
  if (!environment) environment = NewEnvironment(*this);
  return environment.get();
}

Command* command::Install() {
  if (!install) install = NewInstall(*this);
  return install.get();
}

CloudCommand* command::Cloud() {
  if (!cloud) cloud = NewCloud(*this);
  return cloud.get();
}

BPrintCommand* command::BPrint() {
  if (!bPrint) bPrint = NewBPrint(*this);
  return bPrint.get();
}

}  // namespace kestro::commands
