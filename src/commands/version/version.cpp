#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"
#include "commands/cmdutil/fail.hpp"
#include "commands/cmdutil/gate.hpp"
#include "commands/cmdutil/props.hpp"
#include "logger/logger.hpp"

namespace kestro::commands {

namespace {

class versionCmd : public Command {
 public:
  explicit versionCmd(cmdutil::Factory* c) : c(c) {}
  cli::Command* Get() override { return &comm; }
  void SetUp() override {
    comm.Use = "version";
    comm.Short = "Print kestro CLI version";
    comm.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      auto end = c->Start("kestro version command", cmdutil::ArgsField(args), "kestro version");
      logger::Info("kestro CLI version", {{"version", c->conf->Version}});
      c->Print(fmt::format("kestro CLI by Velakestro version: {}\n", c->conf->Version));
      return nullptr;
    };
  }

 private:
  cmdutil::Factory* c;
  cli::Command comm;
};

// Exists so that no shell-completion command of the parser's own appears.
class completionCmd : public Command {
 public:
  explicit completionCmd(cmdutil::Factory* c) : c(c) {}
  cli::Command* Get() override { return &comm; }
  void SetUp() override {
    comm.Use = "completion";
    comm.Short = "Generate completion script";
    comm.Hidden = true;
    // `kestro completion bash` is how shells ask; the words are expected.
    comm.ArgsUsed = -1;
    comm.RunE = [](cli::Command&, const std::vector<std::string>&) -> Err { return nullptr; };
  }

 private:
  cmdutil::Factory* c;
  cli::Command comm;
};

}  // namespace

std::unique_ptr<Command> NewVersion(cmdutil::Factory& f) {
  auto v = std::make_unique<versionCmd>(&f);
  v->SetUp();
  return v;
}

std::unique_ptr<Command> NewCompletion(cmdutil::Factory& f) {
  auto v = std::make_unique<completionCmd>(&f);
  v->SetUp();
  return v;
}

}  // namespace kestro::commands
