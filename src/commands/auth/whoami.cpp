// whoami: the signed-in user, with a sign-in offered when there is none.
#include "commands/auth/auth.hpp"
#include "commands/cmdutil/gate.hpp"
#include "logger/logger.hpp"
#include "term/ask.hpp"
#include "util/strings.hpp"

namespace kestro::commands::authcmd {

namespace {

// whoami of a run signed in by KESTRO_TOKEN: that token is checked, and
// a refused one is reported by the variable's name; nothing is offered.
Err WhoAmIRunToken(cmdutil::Factory* c, const Err& notShown) {
  Err verr = c->authService->Validate(*c->conf);
  if (verr) {
    logger::Error("Validate", verr);
    cmdutil::SignInGate gate(*c);
    if (!gate.identityUnreachable(verr)) gate.runTokenRefused(verr);
    return notShown;
  }
  std::string userID = c->conf->GetUserID();
  logger::Info("You're identified as:" + userID);
  c->Print(
      fmt::format("You're identified as {} (from {}).\n", util::EscapeControls(userID), config::kRunTokenVariable));
  return nullptr;
}

}  // namespace

void NewCmdWhoAmI(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<WhoAmIOptions> runF) {
  auto opts = cmdutil::NewOptions<WhoAmIOptions>(f);
  cmd.Use = "whoami";
  cmd.Short = "Display signed in user";
  cmdutil::BindRun(cmd, opts, std::move(runF), &whoAmIRun);
}

Err whoAmIRun(WhoAmIOptions& opts) {
  cmdutil::Factory* c = opts.f;
  auto end = c->Start("kestro whoami command", cmdutil::ArgsField(opts.args), "kestro whoami");
  // Every way out but the identification line: nobody could be shown.
  Err notShown = model::Reported(model::New("no signed-in user to show"));
  auto read = c->cfgManager->ReadEnvConfig();
  if (!read) {
    logger::Error("GetEnvironmentConfig", read.error());
    c->Print(fmt::format("Error get environment config: {}\n", read.error()));
    return notShown;
  }
  config_manager::EnvConfig env = *read;
  if (!c->conf->Services.RunToken.empty()) return WhoAmIRunToken(c, notShown);
  cmdutil::SignInGate gate(*c);
  if (env.Token.empty()) {
    logger::Info("Nobody's signed in");
    if (!term::Ask(*c->io, "Nobody's signed in. Do you want to? [Yn] ", term::YesRule::YOrEnter,
                   term::NoAnswer::SignIn())) {
      return notShown;
    }
    logger::Info("user accept login");
    gate.loginFlow();
    if (gate.waitForSignIn(false) != cmdutil::SignInGate::SignInWait::SignedIn) return notShown;
  }
  if (Err verr = c->authService->Validate(*c->conf)) {
    // An identity service out of reach says nothing about the token.
    if (gate.identityUnreachable(verr)) return notShown;
    logger::Info("Your token expired");
    if (!term::Ask(*c->io, "Your token expired. Do you want to refresh it? [Yn] ", term::YesRule::YOrEnter,
                   term::NoAnswer::SignIn())) {
      return notShown;
    }
    logger::Info("user accept login");
    gate.loginFlow();
    // Wait for the new token, so the process does not end before the
    // sign-in can complete.
    if (gate.waitForSignIn(false) != cmdutil::SignInGate::SignInWait::SignedIn) return notShown;
  }
  std::string userID = c->conf->GetUserID();
  logger::Info("You're identified as:" + userID);
  // The user ID is the token's claim: the identity service's text.
  c->Print(fmt::format("You're identified as {}.\n", util::EscapeControls(userID)));
  return nullptr;
}

}  // namespace kestro::commands::authcmd
