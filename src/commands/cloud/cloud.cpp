// The `clouds` group: lists the cloud accounts connected to the platform.
#include <memory>

#include "commands/cmdutil/tables.hpp"
#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"
#include "commands/cmdutil/fail.hpp"
#include "commands/cmdutil/gate.hpp"
#include "commands/cmdutil/props.hpp"
#include "logger/logger.hpp"

namespace kestro::commands {

namespace bm = backend_model;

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

  void SetUpList() override {
    commList.Use = "ls";
    commList.Short = "List available cloud accounts";
    commList.BoolVarP(&all, "all", "a", false, "Include inactive and deleted clouds");
    cmdutil::JSONFlag(commList, &listJSON);
    commList.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      nlohmann::json fields = cmdutil::ArgsField(args);
      fields["a"] = all;
      auto end = c->Start("kestro clouds ls command", fields, "kestro clouds ls");
      if (listJSON) c->KeepStdoutForJSON();
      if (Err e = cmdutil::SignInGate(*c).requireSignIn("kestro clouds ls")) return e;
      auto listAnswer = c->backendAPI->GetClouds(bm::GetCloudsRequest{all});
      if (!listAnswer) {
        Err e = listAnswer.error();
        return cmdutil::Tell(*c, "GetClouds", e, fmt::format("☓ failed to list clouds: {}\n", e));
      }
      const std::vector<bm::GetCloudsResponse>& list = *listAnswer;
      if (listJSON) {
        c->PrintJSON(bm::ToJSON(list));
      } else {
        printResult(list);
      }
      return nullptr;
    };
  }

 private:
  void printResult(const std::vector<bm::GetCloudsResponse>& list) { c->Print(cmdutil::FormatClouds(list)); }

  cmdutil::Factory* c;
  cli::Command comm, commList;
  bool all = false;
  bool listJSON = false;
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
