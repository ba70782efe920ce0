// The env group's command object: the group command and its subcommands.
#include "commands/env/env.hpp"

namespace kestro::commands {

namespace {

// Holds the env group command and its four subcommands as members of one object and hands out
// pointers to them. The group's own fields are set here, while each subcommand is filled in by its
// builder in envcmd. NewEnvironment runs all five setup steps first and only then attaches the
// subcommands to the group, so each one is complete when it is attached.
class environment : public EnvironmentCommand {
 public:
  explicit environment(cmdutil::Factory* c) : c(c) {}

  cli::Command* Get() override { return &comm; }
  cli::Command* GetCreate() override { return &commCreate; }
  cli::Command* GetDisable() override { return &commDisable; }
  cli::Command* GetEnable() override { return &commEnable; }
  cli::Command* GetList() override { return &commList; }

  void SetUp() override {
    comm.Use = "env";
    comm.Short = "Environment commands";
    comm.Args = cli::ArgsRule::Group;
    comm.RunE = c->GroupRun();
  }
  void SetUpCreate() override { envcmd::NewCmdCreate(commCreate, *c); }
  void SetUpEnable() override { envcmd::NewCmdEnable(commEnable, *c); }
  void SetUpDisable() override { envcmd::NewCmdDisable(commDisable, *c); }
  void SetUpList() override { envcmd::NewCmdList(commList, *c); }

 private:
  cmdutil::Factory* c;
  cli::Command comm, commCreate, commEnable, commDisable, commList;
};

}  // namespace

std::unique_ptr<EnvironmentCommand> NewEnvironment(cmdutil::Factory& f) {
  auto e = std::make_unique<environment>(&f);
  e->SetUp();
  e->SetUpCreate();
  e->SetUpEnable();
  e->SetUpDisable();
  e->SetUpList();
  // The pointers refer to members of the heap object, so they stay valid only as long as the
  // returned owner lives.
  for (auto* sub : {e->GetCreate(), e->GetEnable(), e->GetDisable(), e->GetList()}) e->Get()->AddCommand(sub);
  return e;
}

}  // namespace kestro::commands
