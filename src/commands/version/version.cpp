/*
 * Prints the built-in version, and answers the completion command with nothing. Both commands are
 * objects that own their cli command, fill it in SetUp and lend it out through Get. The version
 * command runs through versionRun and the shared option binding, while completion sets its own
 * empty handler.
 */
#include "commands/version/version.hpp"

#include "logger/logger.hpp"

namespace kestro::commands {

namespace versioncmd {

void NewCmdVersion(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<VersionOptions> runF) {
  auto opts = cmdutil::NewOptions<VersionOptions>(f);
  cmd.Use = "version";
  cmd.Short = "Print kestro CLI version";
  cmdutil::BindRun(cmd, opts, std::move(runF), &versionRun);
}

Err versionRun(VersionOptions& opts) {
  cmdutil::Factory* c = opts.f;
  // Held in a named variable so that it lasts until versionRun returns, past the log line and the
  // print.
  auto end = c->Start("kestro version command", cmdutil::ArgsField(opts.args), "kestro version");
  logger::Info("kestro CLI version", {{"version", c->conf->Version}});
  c->Print(fmt::format("kestro CLI by Velakestro version: {}\n", c->conf->Version));
  return nullptr;
}

}  // namespace versioncmd

namespace {

// Keeps a bare pointer to the factory, which therefore has to outlive this object.
class version : public Command {
 public:
  explicit version(cmdutil::Factory* c) : c(c) {}
  cli::Command* Get() override { return &comm; }
  void SetUp() override { versioncmd::NewCmdVersion(comm, *c); }

 private:
  cmdutil::Factory* c;
  cli::Command comm;
};

// Exists so that no shell-completion command of the parser's own appears.
class completion : public Command {
 public:
  cli::Command* Get() override { return &comm; }
  void SetUp() override {
    comm.Use = "completion";
    comm.Short = "Generate completion script";
    comm.Hidden = true;
    // `kestro completion bash` is how shells ask; the words are expected.
    comm.ArgsUsed = -1;
    // Returning nullptr makes the call succeed with no output, so a shell that asks for a script
    // gets an empty one.
    comm.RunE = [](cli::Command&, const std::vector<std::string>&) -> Err { return nullptr; };
  }

 private:
  cli::Command comm;
};

}  // namespace

std::unique_ptr<Command> NewVersion(cmdutil::Factory& f) {
  auto v = std::make_unique<version>(&f);
  v->SetUp();
  return v;
}

// The factory parameter is unnamed because completion needs nothing from it; it is there to match
// the other constructors.
std::unique_ptr<Command> NewCompletion(cmdutil::Factory&) {
  auto v = std::make_unique<completion>();
  v->SetUp();
  return v;
}

}  // namespace kestro::commands
