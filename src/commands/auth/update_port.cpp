// The hidden update-port command: the local port of the sign-in callback.
#include <algorithm>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"
#include "commands/cmdutil/fail.hpp"
#include "commands/cmdutil/gate.hpp"
#include "commands/cmdutil/props.hpp"
#include "logger/logger.hpp"

namespace kestro::commands {

namespace {

class updatePort : public Command {
 public:
  explicit updatePort(cmdutil::Factory* c) : c(c) {}

  cli::Command* Get() override { return &comm; }

  void SetUp() override {
    comm.Use = "update-port";
    comm.Short = "Token exchange url port";
    comm.Hidden = true;
    std::string def = c->conf->ServerPort;
    def.erase(std::remove(def.begin(), def.end(), ':'), def.end());
    comm.StringVarP(&port, "port", "p", def, "Port for login");
    comm.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      nlohmann::json fields = cmdutil::ArgsField(args);
      fields["port"] = port;
      auto end = c->Start("kestro update-port command", fields, "kestro update-port");
      // The value is stored as given; start-up puts the colon in front.
      Err e = config_manager::UpdateEnvSettings(*c->cfgManager, {{"port", port}});
      if (model::As<config_manager::SettingsNotPreparedError>(e))
        return model::Wrapf(e, "failed to set env config: {}", e);
      if (e) return model::Wrapf(e, "failed to update port: {}", e);
      logger::Info("Port updated", {{"port", port}});
      c->Print(fmt::format("Port updated! Now your port is {}.\n", port));
      return nullptr;
    };
  }

 private:
  cmdutil::Factory* c;
  cli::Command comm;
  std::string port;
};

}  // namespace

std::unique_ptr<Command> NewUpdatePort(cmdutil::Factory& f) {
  auto u = std::make_unique<updatePort>(&f);
  u->SetUp();
  return u;
}

}  // namespace kestro::commands
