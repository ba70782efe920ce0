// login: the browser sign-in, after the release check.
#include "commands/auth/auth.hpp"
#include "commands/cmdutil/gate.hpp"

namespace kestro::commands::authcmd {

void NewCmdLogin(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<LoginOptions> runF) {
  auto opts = cmdutil::NewOptions<LoginOptions>(f);
  cmd.Use = "login";
  cmd.Short = "Connect kestro to a Velakestro account";
  cmdutil::BindRun(cmd, opts, std::move(runF), &loginRun);
}

Err loginRun(LoginOptions& opts) {
  cmdutil::Factory* c = opts.f;
  auto end = c->Start("kestro login command", cmdutil::ArgsField(opts.args), "kestro login");
  // The stored sign-in would not count while the variable stands in
  // for it, and the sign-in would wait for a token it never checks.
  if (!c->conf->Services.RunToken.empty()) {
    c->io->ErrOut() << fmt::format(
                           "☓ {0} is set, so this run signs in with it: unset {0} to sign in with "
                           "`kestro login`.\n",
                           config::kRunTokenVariable)
                    << std::flush;
    return model::Reported(model::Errorf("{} is set", config::kRunTokenVariable));
  }
  if (c->release) c->release->ValidateLastVersion(c->ctx, c->osArgs.empty() ? std::string() : c->osArgs[0]);
  cmdutil::SignInGate gate(*c);
  gate.loginFlow();
  // The callback server prints the confirmation.
  if (gate.waitForSignIn(true) != cmdutil::SignInGate::SignInWait::SignedIn) {
    return model::Reported(model::New("the sign-in did not complete"));
  }
  return nullptr;
}

}  // namespace kestro::commands::authcmd
