#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"
#include "commands/cmdutil/fail.hpp"
#include "commands/cmdutil/gate.hpp"
#include "commands/cmdutil/props.hpp"
#include "helpers/helpers.hpp"
#include "logger/logger.hpp"
#include "term/ask.hpp"

namespace kestro::commands {

namespace {

class update : public Command {
 public:
  explicit update(cmdutil::Factory* c) : c(c) {}
  cli::Command* Get() override { return &comm; }

  void SetUp() override {
    comm.Use = "update";
    comm.Short = "Check for available updates and execute an update";
    comm.BoolVarP(&autoUpdate, "auto", "a", false, "Automatically perform download and binary swap");
    comm.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      auto fields = cmdutil::ArgsField(args);
      fields["auto"] = autoUpdate;
      auto end = c->Start("kestro update command", fields, "kestro update");
      // Every failure has been printed where it happened.
      if (Err e = run()) return model::Reported(e);
      return nullptr;
    };
  }

 private:
  Err run() {
    const std::string invocationPath = c->osArgs.empty() ? std::string("kestro") : c->osArgs[0];
    auto last = c->release->GetLastVersion(c->ctx);
    if (!last) {
      logger::Error("error getting last version", last.error());
      c->Print(fmt::format("error getting last version: {}\n", last.error()));
      return last.error();
    }
    const std::string tag = *last;
    if (tag == "v" + c->conf->Version) {
      logger::Info("no updates available", {{"version", c->conf->Version}});
      c->Print("Nothing to update\n");
      return nullptr;
    }
    if (autoUpdate) {
      c->Print(fmt::format("kestro version {} is available. Updating.. \n", tag));
      logger::Info("auto update", {{"version", tag}});
      return c->release->UpdateToTheLastVersion(c->ctx, invocationPath);
    }
    // Enter keeps the program as it is, so the question shows no as the
    // default.
    if (!term::Ask(*c->io, fmt::format("kestro version {} is available. Do you want update? [yN] ", tag),
                   term::YesRule::YOnly, term::NoAnswer::Flag("--auto"))) {
      return model::New("update declined");
    }
    c->Print("Updating.. \n");
    Err e = c->release->UpdateToTheLastVersion(c->ctx, invocationPath);
    logger::Info("updated", {{"version", tag}});
    return e;
  }

  cmdutil::Factory* c;
  cli::Command comm;
  bool autoUpdate = false;
};

}  // namespace

std::unique_ptr<Command> NewUpdate(cmdutil::Factory& f) {
  auto u = std::make_unique<update>(&f);
  u->SetUp();
  return u;
}

}  // namespace kestro::commands
