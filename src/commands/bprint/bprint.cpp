// The blueprint group's command object: the group, `create`, and their
// subcommands in the tree's order.
#include "commands/bprint/bprint.hpp"

namespace kestro::commands {

namespace {

class bPrint : public BPrintCommand {
 public:
  explicit bPrint(cmdutil::Factory* c) : c(c) {}

  cli::Command* Get() override { return &comm; }
  cli::Command* GetAdd() override { return &commAdd; }
  cli::Command* GetAddRepo() override { return &commAddRepo; }
  cli::Command* GetCreate() override { return &commCreate; }
  cli::Command* GetCreateTF() override { return &commCreateTF; }
  cli::Command* GetInit() override { return &commInit; }
  cli::Command* GetPrepare() override { return &commPrepare; }
  cli::Command* GetPublish() override { return &commPublish; }
  cli::Command* GetRemove() override { return &commRemove; }
  cli::Command* GetSearch() override { return &commSearch; }
  cli::Command* GetStatus() override { return &commStatus; }
  cli::Command* GetUpdate() override { return &commUpdate; }
  cli::Command* GetView() override { return &commView; }

  void SetUp() override {
    comm.Use = "bprint";
    comm.Aliases = {"blueprint"};
    comm.Short = "Blueprint management";
    comm.Args = cli::ArgsRule::Group;
    comm.RunE = c->GroupRun();
  }
  void SetUpCreate() override {
    commCreate.Use = "create";
    commCreate.Short = "Create new IaC module for an exiting blueprint";
    commCreate.Args = cli::ArgsRule::Group;
    commCreate.RunE = c->GroupRun();
  }
  void SetUpAdd() override { bprintcmd::NewCmdAdd(commAdd, *c); }
  void SetUpAddRepo() override { bprintcmd::NewCmdAddRepo(commAddRepo, *c); }
  void SetUpCreateTF() override { bprintcmd::NewCmdCreateTF(commCreateTF, *c); }
  void SetUpInit() override { bprintcmd::NewCmdInit(commInit, *c); }
  void SetUpPrepare() override { bprintcmd::NewCmdPrepare(commPrepare, *c); }
  void SetUpPublish() override { bprintcmd::NewCmdPublish(commPublish, *c); }
  void SetUpRemove() override { bprintcmd::NewCmdRemove(commRemove, *c); }
  void SetUpSearch() override { bprintcmd::NewCmdSearch(commSearch, *c); }
  void SetUpStatus() override { bprintcmd::NewCmdStatus(commStatus, *c); }
  void SetUpUpdate() override { bprintcmd::NewCmdUpdate(commUpdate, *c); }
  void SetUpView() override { bprintcmd::NewCmdView(commView, *c); }

 private:
  cmdutil::Factory* c;
  cli::Command comm, commInit, commCreate, commCreateTF, commAdd, commUpdate, commRemove, commAddRepo, commPublish,
      commSearch, commStatus, commPrepare, commView;
};

}  // namespace

std::unique_ptr<BPrintCommand> NewBPrint(cmdutil::Factory& f) {
  auto b = std::make_unique<bPrint>(&f);
  b->SetUp();
  b->SetUpInit();
  b->SetUpCreate();
  b->SetUpCreateTF();
  b->SetUpAdd();
  b->SetUpUpdate();
  b->SetUpRemove();
  b->SetUpAddRepo();
  b->SetUpPublish();
  b->SetUpSearch();
  b->SetUpStatus();
  b->SetUpPrepare();
  b->SetUpView();
  b->GetCreate()->AddCommand(b->GetCreateTF());
  for (auto* sub : {b->GetInit(), b->GetAdd(), b->GetUpdate(), b->GetAddRepo(), b->GetRemove(), b->GetPublish(),
                    b->GetSearch(), b->GetStatus(), b->GetPrepare(), b->GetView(), b->GetCreate()}) {
    b->Get()->AddCommand(sub);
  }
  return b;
}

}  // namespace kestro::commands
