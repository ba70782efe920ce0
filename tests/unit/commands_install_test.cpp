// `install` in-process: a scripted sequence of task states from the fake
// platform, the polling pauses taken from the harness's clock (no real
// waiting), and what the command prints, asks and sends, in order.
#include <gtest/gtest.h>

#include "command_fakes.hpp"
#include "term/ask.hpp"

using namespace kestro;
using namespace std::chrono_literals;
using kestro::testing::Harness;
using kestro::testing::Home;
using kestro::testing::Reply;

namespace {

const char* kRef = "@velakestro/postgres@1.2.3";
const char* kInstalled = R"({"task": "t1", "blueprintDeployment": "bd1", "artifactDeployment": "ad1"})";
const char* kWeb = "https://web.example";

std::string Status(const std::string& status, const std::string& deployments = "") {
  nlohmann::json j = {{"task", "t1"}, {"status", status}};
  if (!deployments.empty()) j["deployments"] = nlohmann::json::parse(deployments);
  return j.dump();
}

Err PlatformFailure(int status, const std::string& error, const std::string& message) {
  auto e = std::make_shared<model::BackStatusError>();
  e->StatusCode = status;
  e->Err = error;
  e->Message = message;
  return e;
}

// A harness whose platform accepts the install and answers the status
// requests with the given states, one per poll.
struct InstallRun : Harness {
  explicit InstallRun(const std::string& input, std::vector<Reply> states) : Harness(input) {
    conf.WebAppURL = std::string(kWeb) + "/";  // a trailing slash makes no "//"
    backend->bodies["PostPackageInstall"] = kInstalled;
    backend->bodies["PostApproveDeployment"] = R"({"deployment": "bd1"})";
    backend->script["GetTaskStatus"] = std::deque<Reply>(states.begin(), states.end());
  }
};

const std::string kValidating = std::string("Validating `") + kRef + "` installation...\n";
const std::string kInstalling = std::string("Installing `") + kRef + "`...\n";
const std::string kQuestion = std::string("`") + kRef + "` is ready, proceed installation? [Yn]\n" +
                              "  - Review Plan Page: " + kWeb + "/plans/bd1?view-only=true\n";
const std::string kSuccess = std::string("`") + kRef + "` installed successfully.\n" + "  - " + kWeb +
                             "/graph?artifact=ad1&blueprint=bd1&environment=production\n";
const std::string kFailure = std::string("failed to install `") + kRef + "`\n." +
                             "  - Review installation log at https://app.example/plan/bd1\n";

}  // namespace

// The whole life of a task: each change of state is shown once, the
// question is asked when the platform waits for approval, the approval is
// sent once, and the success text ends it. The platform is polled once at
// once and then once per interval, the pauses measured by the clock.
TEST(Install, FollowsTheTaskThroughItsStates) {
  Home home;
  InstallRun h("y\n", {Status("pending"), Status("pending"),
                       Status("processing", R"({"total": 3, "states": {"planned": 2, "queued": 1}})"),
                       Status("processing", R"({"total": 9, "states": {"planned": 9}})"), Status("waiting_for_input"),
                       Status("waiting_for_input"), Status("installing"), Status("completed")});
  ASSERT_EQ(h.Run({"install", kRef, "--env", "production", "--props", R"({"size": 3})"}), 0) << h.ErrText();
  // The planning text is built when the state turns "processing", not refreshed after.
  EXPECT_EQ(h.Out(), kValidating + "Planning 3 deployments for `" + kRef + "`:\n  -  2 planned\n  -  1 queued\n" +
                         kQuestion + kInstalling + kSuccess);
  EXPECT_EQ(h.ErrText(), "");

  const std::vector<std::string> methods = {
      "PostPackageInstall", "GetTaskStatus",         "GetTaskStatus", "GetTaskStatus", "GetTaskStatus",
      "GetTaskStatus",      "PostApproveDeployment", "GetTaskStatus", "GetTaskStatus", "GetTaskStatus"};
  EXPECT_EQ(h.backend->Methods(), methods);
  EXPECT_EQ(h.backend->calls[0].second, (nlohmann::json{{"package", "@velakestro/postgres"},
                                                        {"version", "1.2.3"},
                                                        {"force", false},
                                                        {"env", "production"},
                                                        {"props", {{"size", 3}}}}));
  EXPECT_EQ(h.backend->calls[1].second, (nlohmann::json{{"task", "t1"}}));
  EXPECT_EQ(h.backend->calls[6].second, (nlohmann::json{{"deployment", "bd1"}}));
  // Eight polls, seven pauses of the 1.5 s floor between them; none after the last.
  EXPECT_EQ(h.clock.Pauses(), std::vector<std::chrono::milliseconds>(7, 1500ms));
  EXPECT_EQ(h.clock.Elapsed(), 7 * 1500ms);
  ASSERT_EQ(h.Records("kestro install command").size(), 1u);
  EXPECT_EQ(h.Records("kestro install command")[0]["env"], "production");
}

// The polling interval: the setting in milliseconds, never under 1.5 s and
// never over an hour; a wait that ends early is followed by one for the
// rest, so the platform is never asked sooner than the interval.
TEST(Install, PollingIntervalComesFromTheSettingAndIsWaitedOutWhole) {
  struct Case {
    std::string settings;
    std::deque<std::chrono::milliseconds> wakes;  // waits that end early
    std::vector<std::chrono::milliseconds> pauses;
    std::chrono::milliseconds elapsed;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"", {}, {1500ms, 1500ms}, 3000ms},
      {"statusInterval: 500\n", {}, {1500ms, 1500ms}, 3000ms},
      {"statusInterval: 3000\n", {}, {3000ms, 3000ms}, 6000ms},
      {"statusInterval: -5\n", {}, {1500ms, 1500ms}, 3000ms},
      // An hour at most, and no real hour is waited.
      {"statusInterval: 99999999\n", {}, {3600000ms, 3600000ms}, 7200000ms},
      // The first wait wakes after 400 ms and then 100 ms: the rest is waited for.
      {"statusInterval: 2000\n", {400ms, 100ms}, {2000ms, 1600ms, 1500ms, 2000ms}, 4000ms},
  };
  // clang-format on
  for (const Case& k : cases) {
    Home home;
    if (!k.settings.empty()) home.Store(k.settings);
    InstallRun h("", {Status("pending"), Status("pending"), Status("completed")});
    h.clock.wakes = k.wakes;
    EXPECT_EQ(h.Run({"install", kRef, "--env", "production"}), 0) << k.settings << h.ErrText();
    EXPECT_EQ(h.clock.Pauses(), k.pauses) << k.settings;
    EXPECT_EQ(h.clock.Elapsed(), k.elapsed) << k.settings;
    EXPECT_EQ(h.backend->Methods(),
              (std::vector<std::string>{"PostPackageInstall", "GetTaskStatus", "GetTaskStatus", "GetTaskStatus"}))
        << k.settings;
  }
}

// How a run ends on each answer to the plan, on a failed task and on
// failed requests: what is shown, where, the exit status and what is sent.
TEST(Install, ApprovalFailuresAndEndings) {
  const std::string flagApproved = std::string("`") + kRef + "` is ready, the plan is approved by --yes.\n" +
                                   "  - Review Plan Page: " + kWeb + "/plans/bd1?view-only=true\n";
  struct Case {
    std::string name, input;
    std::vector<std::string> extra;  // flags after the reference
    std::vector<Reply> states;
    Err approvalError;
    int status;
    std::string out, err;  // err: what standard error starts with
    std::vector<std::string> methods;
  };
  const std::vector<std::string> asked = {"PostPackageInstall", "GetTaskStatus"};
  const std::vector<std::string> approved = {"PostPackageInstall", "GetTaskStatus", "PostApproveDeployment",
                                             "GetTaskStatus"};
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"first state completed", "", {}, {Status("completed")}, nullptr, 0, kSuccess, "", asked},
      {"failed task", "", {}, {Status("pending"), Status("failed")}, nullptr, 1, kValidating + kFailure, "",
       {"PostPackageInstall", "GetTaskStatus", "GetTaskStatus"}},
      {"yes", "y\n", {}, {Status("waiting_for_input"), Status("completed")}, nullptr, 0, kQuestion + kSuccess, "",
       approved},
      {"enter", "\n", {}, {Status("waiting_for_input"), Status("completed")}, nullptr, 0, kQuestion + kSuccess, "",
       approved},
      {"declined", "n\n", {}, {Status("waiting_for_input")}, nullptr, 1, kQuestion, "", asked},
      // No answer at all declines, and says how to approve without one.
      {"end of input", "", {}, {Status("waiting_for_input")}, nullptr, 1, kQuestion,
       term::NoAnswer::Flag("--yes").Text(), asked},
      {"--yes", "", {"--yes"}, {Status("waiting_for_input"), Status("completed")}, nullptr, 0,
       flagApproved + kSuccess, "", approved},
      // The state leaves the question and comes back: asked again.
      {"asked twice", "y\ny\n", {}, {Status("waiting_for_input"), Status("installing"), Status("waiting_for_input"),
                                     Status("completed")},
       nullptr, 0, kQuestion + kInstalling + kQuestion + kSuccess, "",
       {"PostPackageInstall", "GetTaskStatus", "PostApproveDeployment", "GetTaskStatus", "GetTaskStatus",
        "PostApproveDeployment", "GetTaskStatus"}},
      // A state the command does not know changes nothing that is shown.
      {"unknown state", "", {}, {Status("pending"), Status("queued"), Status("completed")}, nullptr, 0,
       kValidating + kSuccess, "", {"PostPackageInstall", "GetTaskStatus", "GetTaskStatus", "GetTaskStatus"}},
      {"status request fails", "", {}, {Status("pending"), PlatformFailure(502, "Bad Gateway", "down")}, nullptr, 1,
       kValidating,
       std::string("Error: failed to install `") + kRef + "`. Error: ☓ failed to get task status `" + kRef +
           "`. Error: StatusCode: 502, Error: Bad Gateway, Message: down.\n",
       {"PostPackageInstall", "GetTaskStatus", "GetTaskStatus"}},
      {"approval fails", "y\n", {}, {Status("waiting_for_input")}, PlatformFailure(409, "Conflict", "stale plan"), 1,
       kQuestion,
       std::string("Error: failed to install `") + kRef +
           "`. Error: failed to approve deployment: StatusCode: 409, Error: Conflict, Message: stale plan.\n",
       {"PostPackageInstall", "GetTaskStatus", "PostApproveDeployment"}},
  };
  // clang-format on
  for (const Case& k : cases) {
    Home home;
    InstallRun h(k.input, k.states);
    if (k.approvalError) h.backend->errors["PostApproveDeployment"] = k.approvalError;
    std::vector<std::string> args = {"install", kRef, "-e", "production"};
    args.insert(args.end(), k.extra.begin(), k.extra.end());
    EXPECT_EQ(h.Run(args), k.status) << k.name << ": " << h.ErrText();
    EXPECT_EQ(h.Out(), k.out) << k.name;
    EXPECT_EQ(h.ErrText().substr(0, k.err.size()), k.err) << k.name;
    if (k.err.empty()) {
      EXPECT_EQ(h.ErrText(), "") << k.name;
    }
    EXPECT_EQ(h.backend->Methods(), k.methods) << k.name;
  }
}

// What is refused before the task is followed: nothing is polled.
TEST(Install, RefusedBeforeTheTask) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string installBody;  // empty: the platform refuses
    std::string out, err;
    std::vector<std::string> methods;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"bad version", {"install", "pg@abc"}, kInstalled, "",
       "Error: extract package and version: invalid version `abc` in `pg@abc`: a version is three numbers, such as "
       "1.2.3\n",
       {}},
      {"props not an object", {"install", "pg", "--props", "[1]"}, kInstalled,
       "☓ failed to parse provided props JSON:\n  expected a JSON object, got an array\n\n"
       "Expecting 'STRING', 'NUMBER', 'NULL', 'TRUE', 'FALSE', '{', '[', got 'undefined'\n",
       "Error: get properties: unmarshalling props JSON: expected a JSON object, got an array\n", {}},
      {"install refused", {"install", "pg"}, "", "",
       "Error: ☓ failed to apply `pg`. Error: StatusCode: 403, Error: Forbidden, Message: not yours.\n",
       {"PostPackageInstall"}},
      {"no task", {"install", "pg"}, R"({"error": "quota exceeded"})", "",
       "Error: ☓ failed to apply `pg`. Error: the platform's answer names no installation task: quota exceeded.\n",
       {"PostPackageInstall"}},
      // The parser refuses a wrong count before the handler runs.
      {"two blueprints", {"install", "a", "b"}, kInstalled, "", "Error: accepts 1 arg(s), received 2\n", {}},
  };
  // clang-format on
  for (const Case& k : cases) {
    Home home;
    Harness h;
    if (k.installBody.empty()) {
      h.backend->errors["PostPackageInstall"] = PlatformFailure(403, "Forbidden", "not yours");
    } else {
      h.backend->bodies["PostPackageInstall"] = k.installBody;
    }
    EXPECT_EQ(h.Run(k.args), 1) << k.name;
    EXPECT_EQ(h.Out(), k.out) << k.name;
    EXPECT_EQ(h.ErrText().substr(0, k.err.size()), k.err) << k.name << ": " << h.ErrText();
    EXPECT_EQ(h.backend->Methods(), k.methods) << k.name;
  }
  // Without a valid token the gate speaks and nothing is sent.
  Home home;
  Harness gated;
  gated.auth->Set("Token not found. ");
  EXPECT_EQ(gated.Run({"install", "pg"}), 1);
  EXPECT_EQ(gated.Out(), "Can't determine user identity. Use `kestro login` to associate CLI with an identity.\n");
  EXPECT_TRUE(gated.backend->calls.empty());
}

// With --json the document says how the task was left; the progress and
// the question go to standard error.
TEST(Install, JSONDocumentOfTheSettledTask) {
  Home home;
  InstallRun h("y\n", {Status("waiting_for_input"), Status("completed", R"({"total": 1, "states": {"done": 1}})")});
  ASSERT_EQ(h.Run({"install", kRef, "--env", "production", "--json"}), 0) << h.ErrText();
  nlohmann::json doc = nlohmann::json::parse(h.Out());
  EXPECT_EQ(doc["package"], "@velakestro/postgres");
  EXPECT_EQ(doc["version"], "1.2.3");
  EXPECT_EQ(doc["status"], "completed");
  EXPECT_EQ(doc["task"], "t1");
  EXPECT_EQ(doc["deployments"], (nlohmann::json{{"total", 1}, {"states", {{"done", 1}}}}));
  EXPECT_EQ(doc["graphUrl"], std::string(kWeb) + "/graph?artifact=ad1&blueprint=bd1&environment=production");
  EXPECT_EQ(doc["logUrl"], "https://app.example/plan/bd1");
  EXPECT_EQ(h.ErrText(), kQuestion);

  // Declined: the document still says where the task stands.
  InstallRun declined("n\n", {Status("waiting_for_input")});
  EXPECT_EQ(declined.Run({"install", kRef, "--json"}), 1);
  EXPECT_EQ(nlohmann::json::parse(declined.Out())["status"], "waiting_for_input");
}
