// The command objects of the sign-in commands.
#include "commands/auth/auth.hpp"

namespace kestro::commands {

namespace {

class userManagement : public UserManagementCommand {
 public:
  explicit userManagement(cmdutil::Factory* c) : c(c) {}

  cli::Command* GetLogin() override { return &commLogin; }
  cli::Command* GetLogout() override { return &commLogout; }
  cli::Command* GetWhoAmI() override { return &commWhoAmI; }
  void SetUpLogin() override { authcmd::NewCmdLogin(commLogin, *c); }
  void SetUpLogout() override { authcmd::NewCmdLogout(commLogout, *c); }
  void SetUpWhoAmI() override { authcmd::NewCmdWhoAmI(commWhoAmI, *c); }

 private:
  cmdutil::Factory* c;
  cli::Command commLogin;
  cli::Command commLogout;
  cli::Command commWhoAmI;
};

class updatePort : public Command {
 public:
  explicit updatePort(cmdutil::Factory* c) : c(c) {}
  cli::Command* Get() override { return &comm; }
  void SetUp() override { authcmd::NewCmdUpdatePort(comm, *c); }

 private:
  cmdutil::Factory* c;
  cli::Command comm;
};

}  // namespace

std::unique_ptr<UserManagementCommand> NewUserManagement(cmdutil::Factory& f) {
  auto u = std::make_unique<userManagement>(&f);
  u->SetUpLogin();
  u->SetUpLogout();
  u->SetUpWhoAmI();
  return u;
}

std::unique_ptr<Command> NewUpdatePort(cmdutil::Factory& f) {
  auto u = std::make_unique<updatePort>(&f);
  u->SetUp();
  return u;
}

}  // namespace kestro::commands
