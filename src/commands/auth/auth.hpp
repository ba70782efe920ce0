// The sign-in commands: login, logout, whoami, and the hidden update-port
// (the local port of the sign-in callback).
#pragma once

#include <memory>
#include <string>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"

namespace kestro::commands {

std::unique_ptr<UserManagementCommand> NewUserManagement(cmdutil::Factory& f);
std::unique_ptr<Command> NewUpdatePort(cmdutil::Factory& f);

namespace authcmd {

struct LoginOptions : cmdutil::Options {};
void NewCmdLogin(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<LoginOptions> runF = {});
Err loginRun(LoginOptions& opts);

struct LogoutOptions : cmdutil::Options {};
void NewCmdLogout(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<LogoutOptions> runF = {});
Err logoutRun(LogoutOptions& opts);

struct WhoAmIOptions : cmdutil::Options {};
void NewCmdWhoAmI(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<WhoAmIOptions> runF = {});
Err whoAmIRun(WhoAmIOptions& opts);

struct UpdatePortOptions : cmdutil::Options {
  std::string port;
};
void NewCmdUpdatePort(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<UpdatePortOptions> runF = {});
Err updatePortRun(UpdatePortOptions& opts);

}  // namespace authcmd
}  // namespace kestro::commands
