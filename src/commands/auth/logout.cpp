// logout: the stored sign-in removed.
#include "commands/auth/auth.hpp"
#include "logger/logger.hpp"

namespace kestro::commands::authcmd {

void NewCmdLogout(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<LogoutOptions> runF) {
  auto opts = cmdutil::NewOptions<LogoutOptions>(f);
  cmd.Use = "logout";
  cmd.Short = "Disconnect kestro from the connected Velakestro account";
  cmdutil::BindRun(cmd, opts, std::move(runF), &logoutRun);
}

Err logoutRun(LogoutOptions& opts) {
  cmdutil::Factory* c = opts.f;
  auto end = c->Start("kestro logout command", cmdutil::ArgsField(opts.args), "kestro logout");
  // Nothing this program does can unset a variable of the shell: saying
  // "logged out" would be untrue.
  if (!c->conf->Services.RunToken.empty()) {
    c->io->ErrOut() << fmt::format(
                           "☓ The sign-in comes from {0}, which kestro can't remove: unset {0} to sign "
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
}

}  // namespace kestro::commands::authcmd
