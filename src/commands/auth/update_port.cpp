// update-port (hidden): the local port of the sign-in callback.
#include <algorithm>

#include "commands/auth/auth.hpp"
#include "logger/logger.hpp"

namespace kestro::commands::authcmd {

void NewCmdUpdatePort(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<UpdatePortOptions> runF) {
  auto opts = cmdutil::NewOptions<UpdatePortOptions>(f);
  cmd.Use = "update-port";
  cmd.Short = "Token exchange url port";
  cmd.Hidden = true;
  std::string def = f.conf->ServerPort;
  def.erase(std::remove(def.begin(), def.end(), ':'), def.end());
  cmd.StringVarP(&opts->port, "port", "p", def, "Port for login");
  cmdutil::BindRun(cmd, opts, std::move(runF), &updatePortRun);
}

Err updatePortRun(UpdatePortOptions& opts) {
  cmdutil::Factory* c = opts.f;
  nlohmann::json fields = cmdutil::ArgsField(opts.args);
  fields["port"] = opts.port;
  auto end = c->Start("kestro update-port command", fields, "kestro update-port");
  // The value is stored as given; start-up puts the colon in front.
  Err e = config_manager::UpdateEnvSettings(*c->cfgManager, {{"port", opts.port}});
  if (model::As<config_manager::SettingsNotPreparedError>(e)) return model::Wrapf(e, "failed to set env config: {}", e);
  if (e) return model::Wrapf(e, "failed to update port: {}", e);
  logger::Info("Port updated", {{"port", opts.port}});
  c->Print(fmt::format("Port updated! Now your port is {}.\n", opts.port));
  return nullptr;
}

}  // namespace kestro::commands::authcmd
