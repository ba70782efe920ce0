// The clouds group's command object, and clouds ls.
#include "commands/cloud/cloud.hpp"

#include "commands/cmdutil/fail.hpp"
#include "commands/cmdutil/gate.hpp"
#include "commands/cmdutil/tables.hpp"

namespace kestro::commands {

namespace bm = backend_model;

namespace cloudcmd {

void NewCmdList(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<ListOptions> runF) {
  auto opts = cmdutil::NewOptions<ListOptions>(f);
  cmd.Use = "ls";
  cmd.Short = "List available cloud accounts";
  cmd.BoolVarP(&opts->all, "all", "a", false, "Include inactive and deleted clouds");
  cmdutil::JSONFlag(cmd, &opts->json);
  cmdutil::BindRun(cmd, opts, std::move(runF), &listRun);
}

Err listRun(ListOptions& opts) {
  cmdutil::Factory* c = opts.f;
  nlohmann::json fields = cmdutil::ArgsField(opts.args);
  fields["a"] = opts.all;
  auto end = c->Start("kestro clouds ls command", fields, "kestro clouds ls");
  if (opts.json) c->KeepStdoutForJSON();
  if (Err e = cmdutil::SignInGate(*c).requireSignIn("kestro clouds ls")) return e;
  auto list = c->backendAPI->GetClouds(bm::GetCloudsRequest{opts.all});
  if (!list) {
    return cmdutil::Tell(*c, "GetClouds", list.error(), fmt::format("☓ failed to list clouds: {}\n", list.error()));
  }
  if (opts.json) {
    c->PrintJSON(bm::ToJSON(*list));
  } else {
    c->Print(cmdutil::FormatClouds(*list));
  }
  return nullptr;
}

}  // namespace cloudcmd

namespace {

class cloud : public CloudCommand {
 public:
  explicit cloud(cmdutil::Factory* c) : c(c) {}

  cli::Command* Get() override { return &comm; }
  cli::Command* GetList() override { return &commList; }

  void SetUp() override {
    comm.Use = "clouds";
    comm.Short = "Clouds management";
    comm.Args = cli::ArgsRule::Group;
    comm.RunE = c->GroupRun();
  }
  void SetUpList() override { cloudcmd::NewCmdList(commList, *c); }

 private:
  cmdutil::Factory* c;
  cli::Command comm, commList;
};

}  // namespace

std::unique_ptr<CloudCommand> NewCloud(cmdutil::Factory& f) {
  auto g = std::make_unique<cloud>(&f);
  g->SetUp();
  g->SetUpList();
  g->Get()->AddCommand(g->GetList());
  return g;
}

}  // namespace kestro::commands
