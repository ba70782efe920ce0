// The `env` group: create, enable, disable and list the user's environments.
#include <memory>
#include <type_traits>

#include "commands/cmdutil/tables.hpp"
#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"
#include "commands/cmdutil/fail.hpp"
#include "commands/cmdutil/gate.hpp"
#include "commands/cmdutil/props.hpp"
#include "helpers/helpers.hpp"
#include "logger/logger.hpp"
#include "term/ask.hpp"
#include "term/spinner.hpp"
#include "util/strings.hpp"
#include "util/table.hpp"

namespace kestro::commands {

namespace bm = backend_model;

namespace {

// How enable and disable name the environment: its name, else its slug.
std::string ShownName(const bm::EnvironmentResponse& e) {
  // Only an empty Name falls back: Name "Prod" with Slug "prod" shows Prod, an empty Name shows
  // prod. Escaping follows the choice, so it covers whichever of the two texts is picked.
  return util::EscapeControls(e.Name.empty() ? e.Slug : e.Name);
}

}  // namespace

namespace {

// Keeps the commands, the variables their flags write to and the code they run in one object. Each
// SetUp method binds flags to members by address and stores a lambda that captures this, so the
// object must stay at one address for as long as its commands can run. The handlers share one
// course: collect the fields, start the run, choose the output mode, pass the sign-in gate, check
// the input, call the platform, then print JSON or a line of text.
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

  void SetUpCreate() override {
    commCreate.Use = "create";
    commCreate.Short = "Create a new environment";
    commCreate.BoolVarP(&defaultVal, "default", "", false,
                        "Indicate if environment should become the default for commands that aren\u2019t mention "
                        "explicitly the environment");
    commCreate.StringVarP(&name, "name", "", "", "Readable name for the new environment");
    cmdutil::JSONFlag(commCreate, &createJSON);
    // The flag members are read when the command runs, not when it is set up, so the handler sees
    // the parsed values. Returning nullptr means success.
    commCreate.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      nlohmann::json fields = cmdutil::ArgsField(args);
      fields["defaultVal"] = defaultVal;
      fields["name"] = name;
      // The result is held in a local until the handler returns, on every path, so it spans the
      // whole run. The fields must be filled before this call, which receives them.
      auto end = c->Start("kestro environment create command", fields, "kestro environment create");
      // Placed before the gate and before every Print below, so the output mode is already chosen
      // when the first text goes out.
      if (createJSON) c->KeepStdoutForJSON();
      if (Err e = cmdutil::SignInGate(*c).requireSignIn("kestro environment create")) return e;
      // Checked before the request, so a missing name costs no platform call. An explicit --name
      // "" is treated just like an absent flag.
      if (name.empty()) {
        const char* msg = "Creation failed, please provide an environment name by using --name";
        logger::Info(msg);
        c->Print(std::string(msg) + "\n");
        // The message has just been printed, and Reported marks the error as one the user has
        // already seen. The command still ends with an error.
        return model::Reported(model::New(msg));
      }
      auto res = spin(" creating environment...\n", [&] {
        return c->backendAPI->PostEnvironment(bm::PostEnvironmentRequest{defaultVal, name});
      });
      if (!res) {
        logger::Error("PostEnvironment", res.error());
        return model::Wrapf(res.error(), "☓ failed to create environment: {}\n", res.error());
      }
      if (createJSON) {
        c->PrintJSON(bm::ToJSON(*res));
      } else {
        // Name and ID come from the platform's answer, not from the flag, so the line shows what
        // was actually created.
        c->Print(fmt::format("✓ `{}` environment created successfully with ID: {}\n", util::EscapeControls(res->Name),
                             util::EscapeControls(res->Id)));
      }
      return nullptr;
    };
  }

  void SetUpEnable() override {
    commEnable.Use = "enable";
    commEnable.Short = "Enable an environment";
    commEnable.StringVarP(&enableSlug, "slug", "", "", "The environment slug to enable");
    commEnable.StringVarP(&enableID, "id", "", "", "The environment id to enable");
    cmdutil::JSONFlag(commEnable, &enableJSON);
    commEnable.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      nlohmann::json fields = cmdutil::ArgsField(args);
      fields["slug"] = enableSlug;
      fields["id"] = enableID;
      auto end = c->Start("kestro environment enable command", fields, "kestro environment enable");
      if (enableJSON) c->KeepStdoutForJSON();
      if (Err e = cmdutil::SignInGate(*c).requireSignIn("kestro environment enable")) return e;
      // Fails only when both are empty. One is enough, and if both are given both are sent in the
      // request.
      if (enableSlug.empty() && enableID.empty()) {
        logger::Info("Enable failed, either slug or id must be provided");
        c->Print("☓ either slug or id must be provided\n");
        return model::Reported(model::New("either slug or id must be provided"));
      }
      auto res = spin(" enabling environment...\n", [&] {
        return c->backendAPI->PutEnvironment(bm::PutEnvironmentRequest{enableSlug, enableID});
      });
      if (!res) {
        Err e = res.error();
        // The error is copied out first because it is used twice: Tell receives it as the error
        // itself and again inside the finished text.
        return cmdutil::Tell(*c, "PutEnvironment", e, fmt::format("☓ failed to enable environment: {}\n", e));
      }
      if (enableJSON) {
        c->PrintJSON(bm::ToJSON(*res));
      } else {
        c->Print(fmt::format("✓ `{}` environment is enabled\n", ShownName(*res)));
      }
      return nullptr;
    };
  }

  void SetUpDisable() override {
    commDisable.Use = "disable";
    commDisable.Short = "Disable an environment";
    commDisable.StringVarP(&disableSlug, "slug", "", "", "The environment slug to disable");
    commDisable.StringVarP(&disableID, "id", "", "", "The environment id to disable");
    // The one-letter name is registered as a long flag with no shorthand, so it is typed --y.
    commDisable.BoolVarP(&yes, "y", "", false, "Skip the confirmation step");
    // The spelling other tools use for the same thing.
    commDisable.BoolVarP(&yesLong, "yes", "", false, "Skip the confirmation step (the same as --y)");
    cmdutil::JSONFlag(commDisable, &disableJSON);
    commDisable.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      nlohmann::json fields = cmdutil::ArgsField(args);
      fields["slug"] = disableSlug;
      fields["id"] = disableID;
      // Either spelling is enough. With --yes alone, yes is false and yesLong is true, so skip is
      // true and the "y" field below records true as well.
      const bool skip = yes || yesLong;
      fields["y"] = skip;
      auto end = c->Start("kestro environment disable command", fields, "kestro environment disable");
      if (disableJSON) c->KeepStdoutForJSON();
      if (Err e = cmdutil::SignInGate(*c).requireSignIn("kestro environment disable")) return e;
      // Equal emptiness means neither or both were given, and both cases are refused. Slug "dev"
      // with no id compares false with true and passes; slug "dev" with id "7" compares false with
      // false and stops here. This is stricter than enable, which accepts both.
      if (disableSlug.empty() == disableID.empty()) {
        logger::Info("Disable failed, either slug or id must be provided");
        c->Print("☓ either slug or id must be provided\n");
        return model::Reported(model::New("either slug or id must be provided"));
      }
      if (!skip) {
        // Asked after the input check and before the request, so a refusal leaves the environment
        // untouched. The NoAnswer argument names --yes, the flag that skips this question.
        if (!term::Ask(*c->io,
                       "Disabling an environment will immediately block any related activity. \nAre you sure? [yN] ",
                       term::YesRule::YOnly, term::NoAnswer::Flag("--yes"))) {
          c->Print("☓ operation aborted\n");
          return model::Reported(model::New("operation aborted"));
        }
        logger::Info("Disable environment confirmed");
      }
      // Starts only once the question is settled, so the spinner never runs while the prompt waits
      // for an answer.
      auto res = spin(" disabling environment...\n", [&] {
        return c->backendAPI->DeleteEnvironment(bm::DeleteEnvironmentRequest{disableSlug, disableID});
      });
      if (!res) {
        Err e = res.error();
        return cmdutil::Tell(*c, "DeleteEnvironment", e, fmt::format("☓ failed to disable environment: {}\n", e));
      }
      if (disableJSON) {
        c->PrintJSON(bm::ToJSON(*res));
      } else {
        c->Print(fmt::format("✓ `{}` environment is disabled\n", ShownName(*res)));
      }
      return nullptr;
    };
  }

  void SetUpList() override {
    commList.Use = "ls";
    commList.Short = "List available environments";
    commList.BoolVarP(&all, "all", "a", false, "Include inactive and deleted environments");
    cmdutil::JSONFlag(commList, &listJSON);
    commList.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      nlohmann::json fields = cmdutil::ArgsField(args);
      fields["a"] = all;
      auto end = c->Start("kestro environment ls command", fields, "kestro environment ls");
      if (listJSON) c->KeepStdoutForJSON();
      if (Err e = cmdutil::SignInGate(*c).requireSignIn("kestro environment ls")) return e;
      // Called directly, without the spinner that the other three handlers use. The flag decides
      // whether inactive and deleted environments are requested too; nothing is filtered here
      // afterwards.
      auto list = c->backendAPI->GetEnvironments(bm::GetEnvironmentsRequest{all});
      if (!list) {
        logger::Error("GetEnvironments", list.error());
        return model::Wrapf(list.error(), "☓ failed to list environments: {}\n", list.error());
      }
      if (listJSON) {
        c->PrintJSON(bm::ToJSON(*list));
      } else {
        printResult(*list);
      }
      return nullptr;
    };
  }

 private:
  // Runs one platform call under the spinner; the spinner is gone before the
  // caller prints the outcome.
  template <typename F>
  std::invoke_result_t<F> spin(const std::string& suffix, F call) {
    term::Spinner s(*c->io, suffix);
    s.Start();
    // The answer is stored rather than returned at once, so that Stop can run between the call and
    // the return. A failed answer takes the same path, and the caller tests it.
    auto answer = call();
    s.Stop();
    return answer;
  }

  void printResult(const std::vector<bm::GetEnvironmentsResponse>& list) { c->Print(cmdutil::FormatEnvironments(list)); }

  cmdutil::Factory* c;
  cli::Command comm, commCreate, commEnable, commDisable, commList;
  // Flag targets. Enable and disable have their own slug and id, and each command its own JSON
  // switch, so a value parsed for one command never shows up in another.
  bool defaultVal = false;
  std::string name;
  std::string enableSlug, enableID;
  std::string disableSlug, disableID;
  bool yes = false, yesLong = false;
  bool all = false;
  bool createJSON = false, enableJSON = false, disableJSON = false, listJSON = false;
};

}  // namespace

std::unique_ptr<EnvironmentCommand> NewEnvironment(cmdutil::Factory& f) {
  auto e = std::make_unique<environment>(&f);
  e->SetUp();
  e->SetUpCreate();
  e->SetUpEnable();
  e->SetUpDisable();
  e->SetUpList();
  // Runs after all the SetUp calls, so the group receives finished commands. The heap object keeps
  // its address when ownership passes to the caller, which keeps the bound flags and captured this
  // pointers valid.
  for (auto* sub : {e->GetCreate(), e->GetEnable(), e->GetDisable(), e->GetList()}) e->Get()->AddCommand(sub);
  return e;
}

}  // namespace kestro::commands
