// The `clouds` group: lists the cloud accounts connected to the platform.
#include <memory>

#include "commands/deployments.hpp"
#include "commands/service.hpp"
#include "logger/logger.hpp"

namespace kestro::commands {

namespace bm = backend_model;

namespace {

class cloud : public CloudCommand {
 public:
  explicit cloud(command* c) : c(c) {}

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
    JSONFlag(commList, &listJSON);
    commList.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      nlohmann::json fields = ArgsField(args);
      fields["a"] = all;
      auto end = c->Start("kestro clouds ls command", fields, "kestro clouds ls");
      if (listJSON) c->KeepStdoutForJSON();
      if (Err e = c->requireSignIn("kestro clouds ls")) return e;
      auto listAnswer = c->backendAPI->GetClouds(bm::GetCloudsRequest{all});
      if (!listAnswer) {
        Err e = listAnswer.error();
        logger::Error("GetClouds", e);
        c->Print(fmt::format("☓ failed to list clouds: {}\n", e));
        return model::Reported(e);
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
  void printResult(const std::vector<bm::GetCloudsResponse>& list) { c->Print(FormatClouds(list)); }

  command* c;
  cli::Command comm, commList;
  bool all = false;
  bool listJSON = false;
};

}  // namespace

// Both commands are configured before `ls` is attached to the group, and the caller owns the
// object that contains them.
std::unique_ptr<CloudCommand> NewCloud(command* c) {
  auto g = std::make_unique<cloud>(c);
  g->SetUp();
  g->SetUpList();
  g->Get()->AddCommand(g->GetList());
  return g;
}

}  // namespace kestro::commands
