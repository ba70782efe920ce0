// Signing in and out: login, logout, whoami, and the sign-in flow that the
// sign-in gate and the cloud set-up start as well.
#include <thread>

#include "auth/jwt.hpp"
#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"
#include "commands/cmdutil/fail.hpp"
#include "commands/cmdutil/gate.hpp"
#include "commands/cmdutil/props.hpp"
#include "helpers/helpers.hpp"
#include "logger/logger.hpp"
#include "term/ask.hpp"
#include "util/strings.hpp"

namespace kestro::commands {

namespace {

class userManagement : public UserManagementCommand {
 public:
  explicit userManagement(cmdutil::Factory* c) : c(c) {}

  cli::Command* GetLogin() override { return &commLogin; }
  cli::Command* GetLogout() override { return &commLogout; }
  cli::Command* GetWhoAmI() override { return &commWhoAmI; }

  void SetUpLogin() override {
    commLogin.Use = "login";
    commLogin.Short = "Connect kestro to a Velakestro account";
    commLogin.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      auto end = c->Start("kestro login command", cmdutil::ArgsField(args), "kestro login");
      // The stored sign-in would not count while the variable stands in
      // for it, and the sign-in would wait for a token it never checks.
      if (!c->conf->Services.RunToken.empty()) {
        c->io->ErrOut() << fmt::format("☓ {0} is set, so this run signs in with it: unset {0} to sign in with "
                                       "`kestro login`.\n",
                                       config::kRunTokenVariable)
                        << std::flush;
        return model::Reported(model::Errorf("{} is set", config::kRunTokenVariable));
      }
      if (c->release) c->release->ValidateLastVersion(c->ctx, c->osArgs.empty() ? std::string() : c->osArgs[0]);
      cmdutil::SignInGate(*c).loginFlow();
      // The callback server prints the confirmation.
      if (cmdutil::SignInGate(*c).waitForSignIn(true) != cmdutil::SignInGate::SignInWait::SignedIn) {
        return model::Reported(model::New("the sign-in did not complete"));
      }
      return nullptr;
    };
  }

  void SetUpLogout() override {
    commLogout.Use = "logout";
    commLogout.Short = "Disconnect kestro from the connected Velakestro account";
    commLogout.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      auto end = c->Start("kestro logout command", cmdutil::ArgsField(args), "kestro logout");
      // Nothing this program does can unset a variable of the shell: saying
      // "logged out" would be untrue.
      if (!c->conf->Services.RunToken.empty()) {
        c->io->ErrOut() << fmt::format("☓ The sign-in comes from {0}, which kestro can't remove: unset {0} to sign "
                                       "out. The stored sign-in is left as it is.\n",
                                       config::kRunTokenVariable)
                        << std::flush;
        return model::Reported(model::Errorf("{} is set", config::kRunTokenVariable));
      }
      // Read and clear as one unit, so a sign-in finishing meanwhile is not
      // half undone.
      auto lk = c->cfgManager->Lock();
      auto env = c->cfgManager->ReadEnvConfig();
      if (!env) {
        logger::Error("GetEnvironmentConfig", env.error());
        return model::Wrapf(env.error(), "Error get environment config: {}\n", env.error());
      }
      if (env->Token.empty()) {
        logger::Info("You are currently logged out");
        c->Print("✓ You are currently logged out.\n");
        return nullptr;
      }
      if (Err e = config_manager::UpdateEnvSettings(*c->cfgManager, {{"token", ""}, {"userid", ""}})) {
        logger::Error("UpdateUserConfigFile", e);
        return model::Wrapf(e, "Error logout {}\n", e);
      }
      logger::Info("Logged out successfully");
      c->Print("✓ Logged out successfully.\n");
      return nullptr;
    };
  }

  void SetUpWhoAmI() override {
    commWhoAmI.Use = "whoami";
    commWhoAmI.Short = "Display signed in user";
    commWhoAmI.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      auto end = c->Start("kestro whoami command", cmdutil::ArgsField(args), "kestro whoami");
      // Every way out but the identification line: nobody could be shown.
      Err notShown = model::Reported(model::New("no signed-in user to show"));
      auto read = c->cfgManager->ReadEnvConfig();
      if (!read) {
        logger::Error("GetEnvironmentConfig", read.error());
        c->Print(fmt::format("Error get environment config: {}\n", read.error()));
        return notShown;
      }
      config_manager::EnvConfig env = *read;
      if (!c->conf->Services.RunToken.empty()) return whoamiRunToken(notShown);
      if (env.Token.empty()) {
        logger::Info("Nobody's signed in");
        if (!term::Ask(*c->io, "Nobody's signed in. Do you want to? [Yn] ", term::YesRule::YOrEnter,
                       term::NoAnswer::SignIn())) {
          return notShown;
        }
        logger::Info("user accept login");
        cmdutil::SignInGate(*c).loginFlow();
        if (cmdutil::SignInGate(*c).waitForSignIn(false) != cmdutil::SignInGate::SignInWait::SignedIn) return notShown;
      }
      if (Err verr = c->authService->Validate(*c->conf)) {
        // An identity service out of reach says nothing about the token.
        if (cmdutil::SignInGate(*c).identityUnreachable(verr)) return notShown;
        logger::Info("Your token expired");
        if (!term::Ask(*c->io, "Your token expired. Do you want to refresh it? [Yn] ", term::YesRule::YOrEnter,
                       term::NoAnswer::SignIn())) {
          return notShown;
        }
        logger::Info("user accept login");
        cmdutil::SignInGate(*c).loginFlow();
        // Wait for the new token, so the process does not end before the
        // sign-in can complete.
        if (cmdutil::SignInGate(*c).waitForSignIn(false) != cmdutil::SignInGate::SignInWait::SignedIn) return notShown;
      }
      std::string userID = c->conf->GetUserID();
      logger::Info("You're identified as:" + userID);
      // The user ID is the token's claim: the identity service's text.
      c->Print(fmt::format("You're identified as {}.\n", util::EscapeControls(userID)));
      return nullptr;
    };
  }

 private:
  // whoami of a run signed in by KESTRO_TOKEN: that token is checked, and
  // a refused one is reported by the variable's name; nothing is offered.
  Err whoamiRunToken(const Err& notShown) {
    Err verr = c->authService->Validate(*c->conf);
    if (verr) {
      logger::Error("Validate", verr);
      if (!cmdutil::SignInGate(*c).identityUnreachable(verr)) cmdutil::SignInGate(*c).runTokenRefused(verr);
      return notShown;
    }
    std::string userID = c->conf->GetUserID();
    logger::Info("You're identified as:" + userID);
    c->Print(fmt::format("You're identified as {} (from {}).\n", util::EscapeControls(userID),
                         config::kRunTokenVariable));
    return nullptr;
  }

  cmdutil::Factory* c;
  cli::Command commLogin;
  cli::Command commLogout;
  cli::Command commWhoAmI;
};

}  // namespace

std::unique_ptr<UserManagementCommand> NewUserManagement(cmdutil::Factory& f) {
  auto u = std::make_unique<userManagement>(&f);
  u->SetUpLogin();
  u->SetUpLogout();
  u->SetUpWhoAmI();
  return u;
}

}  // namespace kestro::commands
