// `install`: asks the platform to deploy a blueprint, then follows the
// platform's task under a spinner until it completes or fails, stopping to
// ask for approval of the plan when the platform waits for it.
#include <algorithm>
#include <chrono>
#include <memory>

#include "commands/cmdutil/gate.hpp"
#include "commands/cmdutil/props.hpp"
#include "commands/install/install.hpp"
#include "commands/install/messages.hpp"
#include "helpers/helpers.hpp"
#include "logger/logger.hpp"
#include "term/ask.hpp"
#include "term/spinner.hpp"
#include "util/origin.hpp"
#include "util/strings.hpp"

namespace kestro::commands {

namespace bm = backend_model;

namespace {

// Links are built by appending paths, so a base given with a trailing slash
// must not produce "//".
std::string WithoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// One run of install over its options.
class Installation {
 public:
  explicit Installation(installcmd::InstallOptions& o) : c(o.f), o(o) {}

  // The installation log lives on the sign-in page's site. A setting that is
  // no absolute URL is shown as it is set.
  std::string SignInOrigin() const {
    const std::string& url = c->conf->LoginCommandConfig.RedirectUrl;
    std::string origin = util::OriginOf(url);
    return origin.empty() ? url : origin;
  }

  Err run() {
    const std::vector<std::string>& args = o.args;
    nlohmann::json fields = cmdutil::ArgsField(args);
    fields["env"] = o.env;
    fields["props"] = o.props;
    fields["propsFile"] = o.propsFile;
    fields["yes"] = o.yes;
    auto end = c->Start("kestro install command", fields, "kestro install");
    if (o.json) c->KeepStdoutForJSON();

    if (Err e = cmdutil::SignInGate(*c).requireSignIn("kestro install")) return e;

    auto readEnv = c->cfgManager->ReadEnvConfig();
    if (!readEnv) {
      logger::Error("GetEnvironmentConfig", readEnv.error());
      return model::Wrapf(readEnv.error(), "error getting environment configuration: {}", readEnv.error());
    }
    const config_manager::EnvConfig& envCfg = *readEnv;

    auto propertiesRead = cmdutil::getProperties(*c, o.propsFile, o.props);
    if (!propertiesRead) {
      Err e = propertiesRead.error();
      return model::Wrapf(e, "get properties: {}", e);
    }
    nlohmann::json properties = std::move(*propertiesRead);

    const std::string& ref = args.at(0);
    if (Err ve = cmdutil::checkPackageVersion(ref)) return model::Wrapf(ve, "extract package and version: {}", ve);
    std::string name, version;
    cmdutil::extractPackageAndVersion(ref, name, version);

    bm::PostPackageInstallRequest req;
    req.Package = name;
    req.Version = version;
    req.Force = false;
    req.Env = o.env;
    req.Props = properties.is_object() ? properties : nlohmann::json::object();
    auto answer = c->backendAPI->PostPackageInstall(req);
    Err e = ErrOf(answer);
    const bm::PostPackageInstallResponse res = answer.value_or(bm::PostPackageInstallResponse{});
    // Without a task there is nothing to follow; polling an empty task ID
    // would only ask the platform for a path that names nothing.
    if (!e && res.Task.empty()) {
      std::string detail;
      if (res.Error.is_string()) {
        detail = ": " + res.Error.get<std::string>();
      } else if (!res.Error.is_null()) {
        detail = ": " + res.Error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      e = model::New("the platform's answer names no installation task" + detail);
    }
    if (e) {
      logger::Error("PostPackageInstall", e);
      return model::Wrapf(e, "☓ failed to apply `{}`. Error: {}.\n", ref, e);
    }

    std::chrono::milliseconds interval = PollingInterval(envCfg.StatusInterval);
    std::string web =
        WithoutTrailingSlash(c->conf->WebAppURL.empty() ? c->conf->Services.WebappFallbackUrl : c->conf->WebAppURL);

    Followed followed;
    Err pe = checkAndPrintInstallationProgress(interval, res.Task, ref, web, o.env, res.BlueprintDeployment,
                                               res.ArtifactDeployment, followed);
    // The document says how the task was left. A run that ended before (a
    // failed request, an interrupt) has none.
    if (o.json && followed.settled) c->PrintJSON(installDocument(name, version, res, followed.last, web));
    if (pe) {
      logger::Error("checkAndPrintInstallationProgress", pe);
      // The installation itself failed, or was not approved: the user has
      // seen all there is to say.
      if (model::As<model::ReportedError>(pe)) return pe;
      return model::Wrapf(pe, "failed to install `{}`. Error: {}.\n", ref, pe);
    }
    return nullptr;
  }

  // The plan's approval: asked, or given by --yes, which the output says
  // where the question would stand.
  bool approve(const std::string& ref, const std::string& web, const std::string& blueprintDeployment) {
    if (o.yes) {
      c->Print(buildApprovedByFlagMessage(ref, web, blueprintDeployment));
      logger::Info("plan approved by --yes");
      return true;
    }
    return term::Ask(*c->io, buildWaitingForInputMessage(ref, web, blueprintDeployment), term::YesRule::YYesOrEnter,
                     term::NoAnswer::Flag("--yes"));
  }

  // How following the task ended: the last status answer, and whether the
  // task was left settled as far as this run goes (completed, failed, or
  // waiting for an approval that was not given).
  struct Followed {
    bm::GetTaskStatusResponse last;
    bool settled = false;
  };

  // The --json document of an installation: what was asked, the task and
  // its deployments as the last status answer gave them, and the addresses
  // of the plan, the deployment graph and the installation log.
  nlohmann::json installDocument(const std::string& name, const std::string& version,
                                 const bm::PostPackageInstallResponse& res, const bm::GetTaskStatusResponse& last,
                                 const std::string& web) const {
    return nlohmann::json{
        {"package", name},
        {"version", version},
        {"env", o.env},
        {"task", res.Task},
        {"blueprintDeployment", res.BlueprintDeployment},
        {"artifactDeployment", res.ArtifactDeployment},
        {"status", last.Status},
        {"deployments", bm::ToJSON(last.Deployments)},
        {"planUrl", fmt::format("{}/plans/{}?view-only=true", web, res.BlueprintDeployment)},
        {"graphUrl", fmt::format("{}/graph?artifact={}&blueprint={}&environment={}", web, res.ArtifactDeployment,
                                 res.BlueprintDeployment, o.env)},
        {"logUrl", SignInOrigin() + "/plan/" + res.BlueprintDeployment},
    };
  }

  std::unique_ptr<term::Spinner> startSpinner() {
    auto s = std::make_unique<term::Spinner>(*c->io, "");
    s->Start();
    return s;
  }

  Err checkAndPrintInstallationProgress(std::chrono::milliseconds interval, const std::string& task,
                                        const std::string& ref, const std::string& web, const std::string& envSlug,
                                        const std::string& blueprintDeployment, const std::string& artifactDeployment,
                                        Followed& followed) {
    // The spinner stops (and prints its final message) when it goes out of
    // scope, on every way out.
    std::unique_ptr<term::Spinner> s = startSpinner();
    followed = Followed{};
    while (true) {
      auto status = c->backendAPI->GetTaskStatus(bm::GetTaskStatusRequest{task});
      if (!status) {
        logger::Error("GetTaskStatus", status.error());
        return model::Wrapf(status.error(), "☓ failed to get task status `{}`. Error: {}.\n", ref, status.error());
      }
      const bm::GetTaskStatusResponse& st = *status;
      const bool changed = st.Status != followed.last.Status;
      followed.last = st;
      if (changed) {
        if (st.Status == "pending") {
          s->SetSuffix(fmt::format("Validating `{}` installation...\n", ref));
          s->Restart();
        } else if (st.Status == "installing") {
          s->SetSuffix(fmt::format("Installing `{}`...\n", ref));
          s->Restart();
        } else if (st.Status == "processing") {
          s->SetSuffix(buildProcessingMessage(ref, st.Deployments));
          s->Restart();
        } else if (st.Status == "waiting_for_input") {
          s->Stop();
          if (!approve(ref, web, blueprintDeployment)) {
            followed.settled = true;
            return model::Reported(model::New("the plan was not approved"));
          }
          if (auto approved =
                  c->backendAPI->PostApproveDeployment(bm::PostApproveDeploymentRequest{blueprintDeployment});
              !approved) {
            return model::Wrapf(approved.error(), "failed to approve deployment: {}", approved.error());
          }
          s->Restart();
        } else if (st.Status == "completed") {
          // With --json the document stands in for the success text.
          if (!o.json)
            s->SetFinalMSG(buildCompletedMessage(ref, web, artifactDeployment, blueprintDeployment, envSlug));
          followed.settled = true;
          return nullptr;
        } else if (st.Status == "failed") {
          s->SetFinalMSG(buildFailedMessage(ref, SignInOrigin(), blueprintDeployment));
          followed.settled = true;
          return model::Reported(model::New("the installation task failed"));
        } else {
          s->Restart();
        }
      }
      // Waits out the whole interval even if a wait returns early, so the
      // platform is never polled faster than that. An interrupt ends the
      // wait; the process is ending then.
      const auto due = c->ctx.Now() + interval;
      for (auto now = c->ctx.Now(); now < due; now = c->ctx.Now()) {
        if (!c->ctx.Sleep(std::chrono::ceil<std::chrono::milliseconds>(due - now))) return nullptr;
      }
    }
  }

  cmdutil::Factory* c;
  installcmd::InstallOptions& o;
};

}  // namespace

namespace installcmd {

void NewCmdInstall(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<InstallOptions> runF) {
  auto opts = cmdutil::NewOptions<InstallOptions>(f);
  cmd.Use = "install [blueprint] [flags]";
  cmd.Short = "Deploy a blueprint to a selected environment";
  cmd.Long = "Deploy a blueprint to a selected environment";
  cmd.Example =
      "\n  kestro install @velakestro/postgres --props={\"public_subnet\": false} --env=production "
      "--propsFile=path/to/props.json";
  cmd.Args = cli::ArgsRule::Exact;
  cmd.ExactN = 1;
  cmd.StringVarP(&opts->env, "env", "e", "", "Environment slug as the deployment target");
  cmd.StringVarP(&opts->props, "props", "p", "", "Blueprint custom properties");
  cmd.StringVarP(&opts->propsFile, "propsFile", "f", "", "Path to JSON file containing custom properties");
  cmd.BoolVarP(&opts->yes, "yes", "y", false, "Approve the plan without asking");
  cmdutil::JSONFlag(cmd, &opts->json);
  cmdutil::BindRun(cmd, opts, std::move(runF), &installRun);
}

Err installRun(InstallOptions& opts) { return Installation(opts).run(); }

}  // namespace installcmd

namespace {

class install : public Command {
 public:
  explicit install(cmdutil::Factory* c) : c(c) {}
  cli::Command* Get() override { return &comm; }
  void SetUp() override { installcmd::NewCmdInstall(comm, *c); }

 private:
  cmdutil::Factory* c;
  cli::Command comm;
};

}  // namespace

std::unique_ptr<Command> NewInstall(cmdutil::Factory& f) {
  auto i = std::make_unique<install>(&f);
  i->SetUp();
  return i;
}

}  // namespace kestro::commands
