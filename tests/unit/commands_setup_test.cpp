// `setup aws` in-process over fake STS, CloudFormation and platform: the
// identity, the sign-in, the preflight, the stack question, the stack and
// the registration, and what is kept in the settings file in between.
#include <gtest/gtest.h>

#include "command_fakes.hpp"
#include "config_manager/document.hpp"
#include "term/ask.hpp"

using namespace kestro;
using kestro::testing::AWSFailure;
using kestro::testing::Harness;
using kestro::testing::Home;

namespace {

const char* kARN = "arn:aws:iam::123456789012:user/dev";
const char* kPreflight = R"({"cloud_provider": "aws", "arn": "arn:aws:iam::999:role/platform",
  "template_url": "https://templates.example/onboard.yaml", "external_id": "ext-7", "organization": "Acme"})";
const char* kStack = "arn:aws:cloudformation:eu-west-1:123456789012:stack/AcmeSetup/1";
const std::string kQuestion = "`Acme` is ready to be installed on an AWS account #123456789012, proceed? [Yn] ";
const std::string kDone =
    "Installing `Acme`...\n"
    "🎊 `Acme` installed successfully on an AWS account #123456789012\n"
    "✅ `Velakestro` saved successfully\n";

Err PlatformFailure(int status, const std::string& error, const std::string& message) {
  auto e = std::make_shared<model::BackStatusError>();
  e->StatusCode = status;
  e->Err = error;
  e->Message = message;
  return e;
}

nlohmann::json Settings(const Home& home) {
  auto doc = config_manager::ParseYAMLDocument(home.Read());
  return doc ? *doc : nlohmann::json::object();
}

// A harness with an AWS identity, a preflight answer and a platform that
// accepts the registration.
struct SetupRun : Harness {
  explicit SetupRun(const std::string& input) : Harness(input) {
    sts->arns[""] = std::string(kARN);
    cloudFormation->stack = std::string(kStack);
    backend->bodies["GetSetupPreflight"] = kPreflight;
    backend->bodies["PostCloud"] = R"({"id": "c1"})";
    backend->bodies["PostVendorSetup"] = R"({"id": "c1"})";
  }
};

}  // namespace

// The whole set-up: the stack is created from the preflight's template with
// its role and external ID, the platform is told the account, role and
// stack, and the settings file holds them only until it has.
TEST(Setup, CreatesTheStackAndRegistersTheAccount) {
  struct Case {
    std::string name, input;
    std::vector<std::string> flags;
    std::string out;
    std::string method;
    nlohmann::json sent;
  };
  const nlohmann::json cloud = {{"roleArnId", "arn:aws:iam::999:role/platform"},
                                {"cloudFormationStackId", kStack},
                                {"accountId", "123456789012"},
                                {"accountSlug", "main"},
                                {"provider", "aws"},
                                {"environment", "prod"}};
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"enter", "\n", {}, kQuestion + kDone, "PostCloud", cloud},
      {"--yes", "", {"--yes"}, kDone, "PostCloud", cloud},
      {"vendor", "y\n", {"--vendor", "acme"}, kQuestion + kDone, "PostVendorSetup",
       {{"vendor", "acme"}, {"cloud", cloud}}},
  };
  // clang-format on
  for (const Case& k : cases) {
    Home home;
    home.Store("telemetry: false\n");
    SetupRun h(k.input);
    std::vector<std::string> args = {"setup", "aws", "--slug", "main", "--env", "prod"};
    args.insert(args.end(), k.flags.begin(), k.flags.end());
    ASSERT_EQ(h.Run(args), 0) << k.name << ": " << h.Out() << h.ErrText();
    EXPECT_EQ(h.Out(), k.out) << k.name;
    EXPECT_EQ(h.ErrText(), "") << k.name;
    EXPECT_EQ(h.sts->profiles, std::vector<std::string>{""}) << k.name;
    ASSERT_EQ(h.cloudFormation->calls.size(), 1u) << k.name;
    EXPECT_EQ(h.cloudFormation->calls[0], (nlohmann::json{{"profile", ""},
                                                          {"stackName", "AcmeSetup"},
                                                          {"templateURL", "https://templates.example/onboard.yaml"},
                                                          {"roleARN", "arn:aws:iam::999:role/platform"},
                                                          {"externalID", "ext-7"}}))
        << k.name;
    ASSERT_EQ(h.backend->Methods(), (std::vector<std::string>{"GetSetupPreflight", k.method})) << k.name;
    EXPECT_EQ(h.backend->calls[0].second,
              (nlohmann::json{{"vendor", k.flags.size() == 2 ? "acme" : ""}, {"provider", "aws"}}))
        << k.name;
    EXPECT_EQ(h.backend->calls[1].second, k.sent) << k.name;
    // Registered: the unfinished set-up is gone, the other settings kept.
    nlohmann::json after = Settings(home);
    EXPECT_EQ(after.value("rolearnid", nlohmann::json()), "") << k.name;
    EXPECT_EQ(after.value("cloudformationstackid", nlohmann::json()), "") << k.name;
    EXPECT_EQ(after.value("telemetry", nlohmann::json()), false) << k.name;
  }
}

// Every way the set-up stops before it is done: what is said, and how far
// it got (the stack, the platform, the settings file).
TEST(Setup, StopsAndSaysWhy) {
  const std::string connect = "Connect AWS account `123456789012` to your Velakestro account? [Yn] ";
  struct Case {
    std::string name, input;
    std::vector<std::string> args;
    std::string validate;  // the verifier's refusal; empty: valid
    std::function<void(SetupRun&)> script;
    std::string out, err;
    bool stack;
    std::vector<std::string> methods;
    bool kept;  // the settings file holds the account, role and stack
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"declined", "n\n", {"setup", "aws"}, "", nullptr, kQuestion, "", false, {"GetSetupPreflight"}, false},
      {"end of input", "", {"setup", "aws"}, "", nullptr, kQuestion, term::NoAnswer::Flag("--yes").Text(), false,
       {"GetSetupPreflight"}, false},
      // Not signed in: the offer, declined, asks the platform nothing.
      {"sign-in declined", "n\n", {"setup", "aws"}, "Token not found. ", nullptr, connect, "", false, {}, false},
      {"no preflight script", "", {"setup", "aws"}, "",
       [](SetupRun& h) {
         h.backend->errors["GetSetupPreflight"] =
             PlatformFailure(404, "Not Found", "PREFLIGHT_SCRIPT_NOT_FOUND");
       },
       "Setup script not found for vendor", "", false, {"GetSetupPreflight"}, false},
      {"no preflight script, the code among words", "", {"setup", "aws"}, "",
       [](SetupRun& h) {
         h.backend->errors["GetSetupPreflight"] =
             PlatformFailure(404, "PREFLIGHT_SCRIPT_NOT_FOUND: no script", "vendor acme has none");
       },
       "Setup script not found for vendor", "", false, {"GetSetupPreflight"}, false},
      {"the code in a text that is no platform answer", "", {"setup", "aws"}, "",
       [](SetupRun& h) { h.backend->errors["GetSetupPreflight"] = model::New("PREFLIGHT_SCRIPT_NOT_FOUND"); },
       "Error get setup preflight: PREFLIGHT_SCRIPT_NOT_FOUND\n", "", false, {"GetSetupPreflight"}, false},
      {"preflight fails", "", {"setup", "aws"}, "",
       [](SetupRun& h) { h.backend->errors["GetSetupPreflight"] = PlatformFailure(500, "Internal", "boom"); },
       "Error get setup preflight: StatusCode: 500, Error: Internal, Message: boom\n", "", false,
       {"GetSetupPreflight"}, false},
      {"no credentials", "", {"setup", "aws"}, "", [](SetupRun& h) { h.sts->arns.clear(); },
       "Unable to locate AWS credentials.\n  SharedConfigLoadError: failed to get shared config profile, \n", "",
       false, {}, false},
      {"STS refuses", "", {"setup", "aws"}, "",
       [](SetupRun& h) {
         h.sts->arns[""] = Fail(AWSFailure("InvalidClientTokenId", "The security token is invalid.", 403));
       },
       "AWS refused the credentials: STS answered InvalidClientTokenId: The security token is invalid.\n", "", false,
       {}, false},
      {"stack fails", "y\n", {"setup", "aws"}, "",
       [](SetupRun& h) { h.cloudFormation->stack = Fail(model::New("operation error CloudFormation: denied")); },
       kQuestion + "Installing `Acme`...\n"
                   "Cloudn't install `Velakestro` on an AWS account `123456789012`:\n  operation error "
                   "CloudFormation: denied\n",
       "", true, {"GetSetupPreflight"}, false},
      // The stack exists: its account, role and ID stay stored for a later run.
      {"registration fails", "y\n", {"setup", "aws"}, "",
       [](SetupRun& h) { h.backend->errors["PostCloud"] = PlatformFailure(409, "Conflict", "taken"); },
       kQuestion + "Installing `Acme`...\n🎊 `Acme` installed successfully on an AWS account #123456789012\n"
                   "Unable to save cloud details. Error:\n  StatusCode: 409, Error: Conflict, Message: taken\n",
       "", true, {"GetSetupPreflight", "PostCloud"}, true},
  };
  // clang-format on
  for (const Case& k : cases) {
    Home home;
    SetupRun h(k.input);
    h.auth->Set(k.validate);
    if (k.script) k.script(h);
    EXPECT_EQ(h.Run(k.args), 1) << k.name;
    EXPECT_EQ(h.Out(), k.out) << k.name;
    EXPECT_EQ(h.ErrText(), k.err) << k.name;
    EXPECT_EQ(!h.cloudFormation->calls.empty(), k.stack) << k.name;
    EXPECT_EQ(h.backend->Methods(), k.methods) << k.name;
    EXPECT_EQ(Settings(home).value("cloudformationstackid", nlohmann::json()),
              k.kept ? nlohmann::json(kStack) : nlohmann::json())
        << k.name;
    EXPECT_TRUE(h.browser->URLs().empty()) << k.name;
    EXPECT_TRUE(h.clock.Pauses().empty()) << k.name << ": no sign-in waited for";
  }
}

// A named profile that cannot be loaded falls back to the default one, for
// the identity and the stack alike.
TEST(Setup, AbsentProfileFallsBackToTheDefault) {
  Home home;
  SetupRun h("");
  ASSERT_EQ(h.Run({"setup", "aws", "--profile", "work", "-y"}), 0) << h.Out();
  EXPECT_EQ(h.Out(), "Unable to load [work] configuration, fallback to [default]\n" + kDone);
  EXPECT_EQ(h.sts->profiles, (std::vector<std::string>{"work", ""}));
  ASSERT_EQ(h.cloudFormation->calls.size(), 1u);
  EXPECT_EQ(h.cloudFormation->calls[0]["profile"], "");
}

// An unfinished set-up found in the settings is completed without a second
// stack, once the user says so; an unknown provider shows the help.
TEST(Setup, UnfinishedSetupAndUnknownProvider) {
  const std::string stored =
      "accountid: \"555\"\ncloudformationstackid: stack-9\nrolearnid: arn:role\ntelemetry: true\n";
  const std::string unfinished =
      "Unfinished setup, `Velakestro` on AWS `555`\", found. \n\nProceed to complete setup? [Yn] ";
  struct Case {
    std::string name, input;
    int status;
    std::string out, err;
    std::vector<std::string> methods;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"completed", "y\n", 0, unfinished + "✅ `Velakestro` saved successfully\n", "", {"PostCloud"}},
      // --yes approves a new stack only; Enter is no answer here.
      {"enter", "\n", 1, unfinished, "", {}},
      {"end of input", "", 1, unfinished, term::NoAnswer::Pipe().Text(), {}},
  };
  // clang-format on
  for (const Case& k : cases) {
    Home home;
    home.Store(stored);
    SetupRun h(k.input);
    EXPECT_EQ(h.Run({"setup", "aws", "--yes"}), k.status) << k.name;
    EXPECT_EQ(h.Out(), k.out) << k.name;
    EXPECT_EQ(h.ErrText(), k.err) << k.name;
    EXPECT_EQ(h.backend->Methods(), k.methods) << k.name;
    EXPECT_TRUE(h.sts->profiles.empty()) << k.name;
    EXPECT_TRUE(h.cloudFormation->calls.empty()) << k.name;
    if (k.status == 0) {
      EXPECT_EQ(h.backend->calls[0].second, (nlohmann::json{{"roleArnId", "arn:role"},
                                                            {"cloudFormationStackId", "stack-9"},
                                                            {"accountId", "555"},
                                                            {"provider", "aws"}}));
      EXPECT_EQ(Settings(home).value("accountid", nlohmann::json()), "");
    } else {
      EXPECT_EQ(home.Read(), stored) << k.name;
    }
  }

  Home home;
  SetupRun h("");
  EXPECT_EQ(h.Run({"setup", "gcp"}), 1);
  EXPECT_EQ(h.Out().rfind("Register customer cloud on Velakestro.", 0), 0u) << h.Out();
  EXPECT_TRUE(h.sts->profiles.empty());
  EXPECT_TRUE(h.backend->calls.empty());
}
