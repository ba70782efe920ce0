/*
 * Offers the latest release to the user and installs it through the factory's release service.
 * NewUpdate builds the command object, whose SetUp binds the flag and the run function to the cli
 * command; a run then goes through updateRun into Update. Update returns early when the release
 * tag matches the running version, and otherwise asks first unless --auto was given.
 */
#include "commands/update/update.hpp"

#include "commands/cmdutil/fail.hpp"
#include "logger/logger.hpp"
#include "term/ask.hpp"

namespace kestro::commands {

namespace updatecmd {

namespace {

// The update itself; every failure is printed where it happens.
Err Update(cmdutil::Factory* c, bool autoUpdate) {
  // The fallback also keeps osArgs[0] from being read on an empty list.
  const std::string invocationPath = c->osArgs.empty() ? std::string("kestro") : c->osArgs[0];
  auto last = c->release->GetLastVersion(c->ctx);
  if (!last) {
    logger::Error("error getting last version", last.error());
    c->Print(fmt::format("error getting last version: {}\n", last.error()));
    return last.error();
  }
  const std::string tag = *last;
  // Tags carry a leading "v" that conf->Version lacks: version 1.4.0 matches tag v1.4.0. Only
  // equality is tested, so a differing tag of either direction counts as available.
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
    // Declining is an Err as well, so updateRun does not report this run as a success.
    return model::New("update declined");
  }
  c->Print("Updating.. \n");
  Err e = c->release->UpdateToTheLastVersion(c->ctx, invocationPath);
  logger::Info("updated", {{"version", tag}});
  return e;
}

}  // namespace

void NewCmdUpdate(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<UpdateOptions> runF) {
  auto opts = cmdutil::NewOptions<UpdateOptions>(f);
  cmd.Use = "update";
  cmd.Short = "Check for available updates and execute an update";
  // The parser writes through this pointer, so the flag and BindRun have to share the same opts.
  cmd.BoolVarP(&opts->autoUpdate, "auto", "a", false, "Automatically perform download and binary swap");
  cmdutil::BindRun(cmd, opts, std::move(runF), &updateRun);
}

Err updateRun(UpdateOptions& opts) {
  cmdutil::Factory* c = opts.f;
  auto fields = cmdutil::ArgsField(opts.args);
  fields["auto"] = opts.autoUpdate;
  auto end = c->Start("kestro update command", fields, "kestro update");
  if (Err e = Update(c, opts.autoUpdate)) return cmdutil::Told(e);
  return nullptr;
}

}  // namespace updatecmd

namespace {

class update : public Command {
 public:
  explicit update(cmdutil::Factory* c) : c(c) {}
  cli::Command* Get() override { return &comm; }
  void SetUp() override { updatecmd::NewCmdUpdate(comm, *c); }

 private:
  cmdutil::Factory* c;
  cli::Command comm;
};

}  // namespace

std::unique_ptr<Command> NewUpdate(cmdutil::Factory& f) {
  // SetUp has to run before the object is handed out, since Get returns comm as it stands; that
  // pointer is good only while the object lives.
  auto u = std::make_unique<update>(&f);
  u->SetUp();
  return u;
}

}  // namespace kestro::commands
