// `setup <provider>`: connects the user's AWS account to the platform. The
// stack is created in AWS first; the account, role and stack are then kept in
// the settings file until the platform has accepted the registration, so an
// interrupted set-up can be completed later without a second stack.
#include "commands/setup/setup.hpp"

#include <chrono>

#include "aws/client.hpp"
#include "commands/cmdutil/fail.hpp"
#include "commands/cmdutil/gate.hpp"
#include "config_manager/config_manager.hpp"
#include "helpers/helpers.hpp"
#include "logger/logger.hpp"
#include "term/ask.hpp"
#include "term/spinner.hpp"
#include "util/strings.hpp"

namespace kestro::commands {

namespace bm = backend_model;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kProviders{"aws"};

constexpr const char* kNoPreflightScript = "PREFLIGHT_SCRIPT_NOT_FOUND";

std::string Joined(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// The text after the first occurrence of marker, up to a second occurrence.
std::string After(const std::string& text, const std::string& marker) {
  size_t pos = text.find(marker);
  if (pos == std::string::npos) return "";
  std::string rest = text.substr(pos + marker.size());
  size_t again = rest.find(marker);
  return again == std::string::npos ? rest : rest.substr(0, again);
}

// Why the caller's AWS identity could not be had, in the words of the step
// that failed: credentials not found (or not usable as written, which the
// user has to mend: no other profile stands in), no region, STS out of
// reach, or STS refusing them with its code and message.
std::string NoIdentityText(const Err& e) {
  const aws::AWSError* ae = model::As<aws::AWSError>(e);
  const std::string code = ae ? ae->Code : "";
  const bool unread = code == "DeserializationError" || code == "UnknownError";
  if (ae && ae->StatusCode >= 300 && !unread) {
    return fmt::format("AWS refused the credentials: STS answered {}: {}\n", util::EscapeControls(ae->Code),
                       util::EscapeControls(ae->Message));
  }
  if (unread) return fmt::format("Unable to read the answer of AWS STS.\n  {}\n", e);
  if (code == "MissingRegion" || code == "InvalidRegion") {
    return fmt::format("Unable to determine the AWS region.\n  {}\n", e);
  }
  if (code == "RequestSendError") return fmt::format("Unable to reach AWS STS.\n  {}\n", e);
  return fmt::format("Unable to locate AWS credentials.\n  {}\n", e);
}

// One run of setup over its options.
class CloudSetup {
 public:
  explicit CloudSetup(setupcmd::SetupOptions& o) : c(o.f), o(o), gate(*o.f) {}

  // Every failure has been told in its own words.
  Err Run() {
    if (!run(*o.cmd, o.args)) return cmdutil::Told(model::New("the cloud set-up did not complete"));
    return nullptr;
  }

  bool ask(const std::string& question, term::YesRule rule, const term::NoAnswer& noAnswer) {
    return term::Ask(*c->io, question, rule, noAnswer);
  }

  // True when the stored token verifies; otherwise offers the browser
  // sign-in and waits for it, checking the token once a second. False when
  // the identity service is out of reach, the user declines, the wait runs
  // out or the run is ending.
  bool ensureSignedIn(const std::string& accountID) {
    Err verr = c->authService->Validate(*c->conf);
    if (!verr) return true;
    if (gate.identityUnreachable(verr) || gate.runTokenRefused(verr)) return false;
    logger::Info("need user to login");
    const std::string shownAccount = util::EscapeControls(accountID);
    if (!ask(fmt::format("Connect AWS account `{}` to your Velakestro account? [Yn] ", shownAccount),
             term::YesRule::YOrEnter, term::NoAnswer::SignIn())) {
      return false;
    }
    gate.loginFlow();
    return gate.waitForSignIn(false) == cmdutil::SignInGate::SignInWait::SignedIn;
  }

  bool run(cli::Command& cmd, const std::vector<std::string>& args) {
    nlohmann::json fields = cmdutil::ArgsField(args);
    fields["vendor"] = o.vendor;
    fields["slug"] = o.slug;
    fields["env"] = o.env;
    fields["y"] = o.yes;
    fields["profile"] = o.profile;
    auto end = c->Start("kestro setup command", fields, "kestro setup");

    if (args.empty() || std::find(kProviders.begin(), kProviders.end(), args[0]) == kProviders.end()) {
      cli::PrintHelp(cmd, *c->io);
      return false;
    }
    const std::string provider = args[0];

    auto read = c->cfgManager->ReadEnvConfig();
    if (!read) {
      logger::Error("GetEnvironmentConfig", read.error());
      c->Print("Error getting environment configuration\n");
      return false;
    }
    const config_manager::EnvConfig& settings = *read;

    if (!settings.RoleArnId.empty() && !settings.AccountId.empty() && !settings.CloudFormationStackId.empty()) {
      // --yes approves the new stack only, never this question.
      if (!ask(fmt::format("Unfinished setup, `Velakestro` on AWS `{}`\", found. \n\nProceed to complete "
                           "setup? [Yn] ",
                           util::EscapeControls(settings.AccountId)),
               term::YesRule::YOnly, term::NoAnswer::Pipe())) {
        return false;
      }
      logger::Info("accept unfinished setup");
      return !lastAction(o.slug, o.vendor, provider, o.env);
    }

    auto noCredentials = [&](const Err& e) { c->Print(NoIdentityText(e)); };
    std::string awsProfile = o.profile;
    auto arn = c->awsSTSService->GetUserARN(awsProfile);
    if (!arn) {
      Err e = arn.error();
      logger::Error("GetUserARN", e);
      if (awsProfile.empty() || aws::ErrorCode(e) != "SharedConfigLoadError") {
        noCredentials(e);
        return false;
      }
      // The named profile is absent or its files cannot be read: go on with
      // the default one, for the identity and the stack alike.
      c->Print(fmt::format("Unable to load [{}] configuration, fallback to [default]\n", awsProfile));
      awsProfile.clear();
      arn = c->awsSTSService->GetUserARN(awsProfile);
      if (!arn) {
        logger::Error("GetUserARN", arn.error());
        noCredentials(arn.error());
        return false;
      }
    }
    const std::string accountID = getAccountIDFromARN(*arn);

    if (!ensureSignedIn(accountID)) return false;

    bm::GetSetupPreflightRequest preReq;
    preReq.Vendor = o.vendor;
    preReq.Provider = provider;
    auto preAnswer = c->backendAPI->GetSetupPreflight(preReq);
    if (!preAnswer) {
      Err e = preAnswer.error();
      logger::Error("GetSetupPreflight", e);
      // The platform names the vendor without an onboarding script by a
      // code in its error answer, as the error's name or in its message,
      // possibly among other words: looked for there, never in other texts.
      const auto* status = model::As<model::BackStatusError>(e);
      const auto names = [](const std::string& field) { return field.find(kNoPreflightScript) != std::string::npos; };
      if (status && (names(status->Err) || names(status->Message))) {
        c->Print("Setup script not found for vendor");
      } else {
        c->Print(fmt::format("Error get setup preflight: {}\n", e));
      }
      return false;
    }
    const bm::GetSetupPreflightResponse& pre = *preAnswer;
    // The platform's and AWS's texts, as the messages show them.
    const std::string shownOrg = util::EscapeControls(pre.Organization);
    const std::string shownAccount = util::EscapeControls(accountID);

    if (!o.yes) {
      std::string org = pre.Organization.empty() ? "Velakestro" : shownOrg;
      if (!ask(fmt::format("`{}` is ready to be installed on an AWS account #{}, proceed? [Yn] ", org, shownAccount),
               term::YesRule::YOrEnter, term::NoAnswer::Flag("--yes"))) {
        return false;
      }
      logger::Info("user accept setup");
    }

    term::Spinner spinner(*c->io, "Installing `" + shownOrg + "`...\n");
    spinner.Start();

    auto created = c->awsCloudFormationService->CreateStack(c->ctx, awsProfile, pre.Organization + "Setup",
                                                            pre.TemplateUrl, pre.Arn, pre.ExternalId);
    if (!created) {
      spinner.Stop();
      logger::Error("CreateStack", created.error());
      c->Print(validateAWSError(accountID, created.error()) + "\n");
      return false;
    }
    const std::string stackID = *created;
    logger::Info("Create Stack response", {{"stackId", stackID}});

    // Written against the file as it is now: a sign-in during this run has
    // stored a token that must be kept.
    if (Err e = config_manager::UpdateEnvSettings(
            *c->cfgManager, {{"rolearnid", pre.Arn}, {"accountid", accountID}, {"cloudformationstackid", stackID}})) {
      spinner.Stop();
      logger::Error("UpdateUserConfigFile", e);
      c->Print(fmt::format("Cloudn't install `{}` on an AWS account `{}`:\n  {}\n", shownOrg, shownAccount, e));
      return false;
    }

    spinner.Stop();
    c->Print(fmt::format("🎊 `{}` installed successfully on an AWS account #{}\n", shownOrg, shownAccount));

    if (Err e = lastAction(o.slug, o.vendor, provider, o.env)) {
      logger::Error("lastAction", e);
      return false;
    }
    return true;
  }

  // The second half: registers the stored account, role and stack with the
  // platform and clears them once it has accepted.
  Err lastAction(const std::string& slugArg, const std::string& vendorArg, const std::string& providerArg,
                 const std::string& envArg) {
    auto read = c->cfgManager->ReadEnvConfig();
    if (!read) {
      logger::Error("GetEnvironmentConfig", read.error());
      c->Print("Error getting environment configuration\n");
      return read.error();
    }
    const config_manager::EnvConfig& settings = *read;
    bm::PostCloudRequest cloud;
    cloud.RoleArnId = settings.RoleArnId;
    cloud.CloudFormationStackId = settings.CloudFormationStackId;
    cloud.AccountId = settings.AccountId;
    cloud.AccountSlug = slugArg;
    cloud.Provider = providerArg;
    cloud.Environment = envArg;

    Err err;
    const char* label = "";
    if (!vendorArg.empty()) {
      logger::Info("vendor is not empty");
      bm::PostVendorSetupRequest req;
      req.Vendor = vendorArg;
      req.Cloud = cloud;
      label = "PostVendorSetup";
      err = ErrOf(c->backendAPI->PostVendorSetup(req));
    } else {
      logger::Info("vendor is empty");
      if (!ensureSignedIn(settings.AccountId)) return model::New("not signed in");
      label = "PostCloud";
      err = ErrOf(c->backendAPI->PostCloud(cloud));
    }
    if (err) {
      logger::Error(label, err);
      c->Print(fmt::format("Unable to save cloud details. Error:\n  {}\n", err));
      return err;
    }

    if (Err e = config_manager::UpdateEnvSettings(
            *c->cfgManager, {{"rolearnid", ""}, {"accountid", ""}, {"cloudformationstackid", ""}})) {
      logger::Error("WriteOrOverwriteConfig", e);
      c->Print(fmt::format("failed to write to env config:\n  {}\n", e));
      return e;
    }
    c->Print("✅ `Velakestro` saved successfully\n");
    return nullptr;
  }

  cmdutil::Factory* c;
  setupcmd::SetupOptions& o;
  cmdutil::SignInGate gate;
};

}  // namespace

std::string getAccountIDFromARN(const std::string& arn) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t colon = arn.find(':', start);
    fields.push_back(arn.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return fields.size() > 4 ? fields[4] : "";
}

std::string validateAWSError(const std::string& accountID, const Err& err) {
  // AWS's text, shown with its control characters escaped.
  std::string text = util::EscapeControls(model::Text(err), util::LineBreaks::Keep);
  std::string requestID = After(text, "RequestID: ");
  requestID = requestID.substr(0, requestID.find(','));
  std::string message = After(text, "AlreadyExistsException: ");
  if (!requestID.empty() && !message.empty()) {
    return fmt::format("Couldn't install `Velakestro` on an AWS account `{}`:\n  RequestID: {}\n  Message: {}",
                       util::EscapeControls(accountID), requestID, message);
  }
  return fmt::format("Cloudn't install `Velakestro` on an AWS account `{}`:\n  {}", util::EscapeControls(accountID),
                     text);
}

namespace setupcmd {

void NewCmdSetup(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<SetupOptions> runF) {
  auto opts = cmdutil::NewOptions<SetupOptions>(f);
  opts->cmd = &cmd;
  cmd.Use = "setup [provider]";
  cmd.Short = "Register customer cloud on Velakestro";
  cmd.Long =
      "Register customer cloud on Velakestro.\n\t\t\nYou need to provide provider as an argument - for now "
      "available: " +
      Joined(kProviders, ", ") + ".";
  cmd.Args = cli::ArgsRule::Any;
  cmd.ArgsUsed = 1;
  cmd.StringVarP(&opts->vendor, "vendor", "v", "", "Vendor name");
  cmd.StringVarP(&opts->slug, "slug", "s", "", "Slug");
  cmd.StringVarP(&opts->env, "env", "e", "", "Environment");
  cmd.BoolVarP(&opts->yes, "yes", "y", false, "Auto-proceed installation");
  cmd.StringVarP(&opts->profile, "profile", "p", "", "AWS profile");
  cmdutil::BindRun(cmd, opts, std::move(runF), &setupRun);
}

Err setupRun(SetupOptions& opts) { return CloudSetup(opts).Run(); }

}  // namespace setupcmd

namespace {

class setup : public Command {
 public:
  explicit setup(cmdutil::Factory* c) : c(c) {}
  cli::Command* Get() override { return &comm; }
  void SetUp() override { setupcmd::NewCmdSetup(comm, *c); }

 private:
  cmdutil::Factory* c;
  cli::Command comm;
};

}  // namespace

std::unique_ptr<Command> NewSetup(cmdutil::Factory& f) {
  auto s = std::make_unique<setup>(&f);
  s->SetUp();
  return s;
}

}  // namespace kestro::commands
