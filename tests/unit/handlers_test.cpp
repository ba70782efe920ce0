// Command handlers run in-process through the whole command tree (flags,
// gate, handler, report), over the fakes of command_fakes.hpp: what they
// print, where, with which status, and what they ask the platform for.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "command_fakes.hpp"
#include "commands/root/run.hpp"
#include "commands/root/startup.hpp"
#include "config_manager/document.hpp"

using namespace kestro;
using kestro::testing::Folder;
using kestro::testing::Harness;
using kestro::testing::Home;

namespace {

// The refusal of the commands that need the platform; it goes to standard output, not to standard
// error.
const char* kGate = "Can't determine user identity. Use `kestro login` to associate CLI with an identity.\n";
// The accent is a JSON escape inside a raw string, so the JSON parser turns it into two bytes, not
// the compiler. The "total" of 40 differs from the two rows on purpose visible in the heading,
// which must say 2.
const char* kPackages = R"({"packages": [
  {"name": "postgres", "version": "1.2.0", "url": "https://hub.example/postgres", "created": "2024-01-02",
   "downloads": 7},
  {"name": "caf\u00e9", "version": "10.0.1", "url": "u", "created": "c", "downloads": 1234}],
  "results": 2, "total": 40})";

std::string JSONDocumentOf(const nlohmann::json& doc) { return commands::JSONDocument(doc); }

// Builds the error that the fake platform returns in place of an answer. Its text reads
// "StatusCode: 503, Error: Service Unavailable, Message: later", which the expected outputs below
// contain in full.
Err PlatformFailure(int status, const std::string& error, const std::string& message) {
  auto e = std::make_shared<model::BackStatusError>();
  e->StatusCode = status;
  e->Err = error;
  e->Message = message;
  return e;
}

}  // namespace

TEST(Handlers, SearchPrintsTheCatalogueTable) {
  Harness h;
  // The fake platform answers by method name: text under bodies is the reply, an entry under
  // errors makes the call fail.
  h.backend->bodies["PostPackageSearch"] = kPackages;
  ASSERT_EQ(h.Run({"bprint", "search", "-q", " pg "}), 0) << h.ErrText();
  // Widths in bytes, padding in characters: the name column is "postgres"'s 8
  // bytes and three more, so "café" (4 characters, 5 bytes) gets 7 blanks.
  EXPECT_EQ(h.Out(),
            "total 2\n"
            "1.2.0    postgres   7      2024-01-02   https://hub.example/postgres   \n"
            "10.0.1   caf\u00e9       1234   c            u                              \n"
            "\n");
  EXPECT_EQ(h.ErrText(), "");
  ASSERT_EQ(h.backend->calls.size(), 1u);
  // The query goes out as typed, blanks included, and the handler adds the sort order itself.
  EXPECT_EQ(h.backend->calls[0].second, (nlohmann::json{{"query", " pg "}, {"sort", "desc"}}));
}

TEST(Handlers, CatalogueAnswersAndFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string body;  // empty: the call fails
    int status;
    std::string out, err;
  };
  const std::string versions =
      R"({"package_info": {"name": "postgres", "version": "1.2.0"}, "versions": [
         {"version": "1.0.0", "downloads": 3, "created": "2024-01-01"},
         {"version": "1.2.0-rc1", "downloads": 12345, "created": "2024-02-01T10:00:00Z"}]})";
  // A case a line, as the table reads.
  // clang-format off
  std::vector<Case> cases = {
      {{"bprint", "search", "-q", "zzz"}, "PostPackageSearch", R"({"packages": [], "results": 5})", 0,
       "not results\n", ""},
      {{"bprint", "search", "-q", "pg"}, "PostPackageSearch", "", 1,
       "Error get packages from backend: StatusCode: 503, Error: Service Unavailable, Message: later\n", ""},
      {{"bprint", "view", "postgres@1.0.0"}, "GetPackageVersions", versions, 0,
       "total 2\n"
       "1.0.0       3       2024-01-01             \n"
       "1.2.0-rc1   12345   2024-02-01T10:00:00Z   \n"
       "\n",
       ""},
      // view hands its failure to the parser: "Error: …" and the usage, on standard error.
      {{"bprint", "view", "nope"}, "GetPackageVersions", "", 1, "",
       "Error: failed to fetch package versions: StatusCode: 503, Error: Service Unavailable, Message: later\n"},
      {{"bprint", "status", "pg@1.2.0"}, "PostPackageStatus", R"({"version": "1.2.0", "inUse": true})", 0,
       "\nInformation about `pg@1.2.0`.\n  Version: 1.2.0\n  In use: true\n  Downloaded: false\n", ""},
      {{"bprint", "status", "pg"}, "PostPackageStatus", "", 1,
       "Failed to get status for `pg`. Ended with error: StatusCode: 503, Error: Service Unavailable, "
       "Message: later.\n",
       ""},
  };
  // clang-format on
  for (const Case& k : cases) {
    Harness h;
    if (k.body.empty()) {
      h.backend->errors[k.method] = PlatformFailure(503, "Service Unavailable", "later");
    } else {
      h.backend->bodies[k.method] = k.body;
    }
    std::string name = fmt::format("{}", fmt::join(k.args, " "));
    EXPECT_EQ(h.Run(k.args), k.status) << name;
    EXPECT_EQ(h.Out(), k.out) << name;
    // Only the beginning is compared, because the parser prints the usage after its error line.
    EXPECT_EQ(h.ErrText().substr(0, k.err.size()), k.err) << name;
    // An empty prefix equals the start of any text, so silence on standard error needs a check of
    // its own.
    if (k.err.empty()) {
      EXPECT_EQ(h.ErrText(), "") << name;
    }
    // One call also after a failure: the handler does not try again. The stop protects the index
    // below.
    ASSERT_EQ(h.backend->calls.size(), 1u) << name;
    EXPECT_EQ(h.backend->calls[0].first, k.method) << name;
  }
}

TEST(Handlers, EnvironmentAndCloudListsWithTheirFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string method, body;
    bool all;
    std::string out;
  };
  // A case a line, as the table reads.
  // clang-format off
  std::vector<Case> cases = {
      {{"env", "ls"}, "GetEnvironments",
       R"([{"id": "e1", "name": "prod", "slug": "prod", "is_default": true, "is_active": true, "cloud_account": "111"},
           {"id": "e22", "name": "old", "slug": "old-1", "is_active": false, "cloud_account": "4444"}])",
       false,
       "total 2\n"
       "e1    prod   111    prod    [DEFAULT]\n"
       "e22   old    4444   old-1   [INACTIVE]\n"
       "\n"},
      {{"env", "ls", "-a=true"}, "GetEnvironments", "[]", true, "total 0\n\n"},
      {{"env", "ls", "--all=false"}, "GetEnvironments", "[]", false, "total 0\n\n"},
      {{"clouds", "ls", "-a"}, "GetClouds",
       R"([{"id": "c1", "cloud_account": "1111", "slug": "aws-main", "assume_role_arn": "arn:r", "is_active": true}])",
       true, "total 1\nc1   1111   aws-main   arn:r   \n\n"},
  };
  // clang-format on
  for (const Case& k : cases) {
    Harness h;
    h.backend->bodies[k.method] = k.body;
    std::string name = fmt::format("{}", fmt::join(k.args, " "));
    EXPECT_EQ(h.Run(k.args), 0) << name << ": " << h.ErrText();
    EXPECT_EQ(h.Out(), k.out) << name;
    ASSERT_EQ(h.backend->calls.size(), 1u) << name;
    // The whole request is compared, so "all" must be sent when it is false too, not left out.
    EXPECT_EQ(h.backend->calls[0].second, (nlohmann::json{{"all", k.all}})) << name;
  }
}

// Create, enable and disable: what each says, asks and sends, and how a
// refusal by the platform ends. Off a terminal the spinner's line is
// written once, so a log shows what the command was waiting for.
TEST(Handlers, EnvironmentCreateEnableDisable) {
  const std::string ask = "Disabling an environment will immediately block any related activity. \nAre you sure? [yN] ";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string method, body;  // no method: nothing is sent; no body: the platform refuses
    int status;
    std::string out, err;
    nlohmann::json sent;
  };
  // A case a line, as the table reads.
  // clang-format off
  std::vector<Case> cases = {
      {{"env", "create", "--name", "staging", "--default"}, "", "PostEnvironment",
       R"({"id": "e9", "name": "staging", "slug": "staging"})", 0,
       " creating environment...\n✓ `staging` environment created successfully with ID: e9\n", "", {{"default", true}, {"name", "staging"}}},
      {{"env", "create"}, "", "", "", 1, "Creation failed, please provide an environment name by using --name\n", "",
       nullptr},
      // create hands the refusal to the parser; enable and disable say it themselves.
      {{"env", "create", "--name", "taken"}, "", "PostEnvironment", "", 1, " creating environment...\n",
       "Error: ☓ failed to create environment: StatusCode: 409, Error: Conflict, Message: refused\n",
       {{"default", false}, {"name", "taken"}}},
      {{"env", "enable", "--slug", "prod"}, "", "PutEnvironment", R"({"id": "e1", "slug": "prod", "is_active": true})",
       0, " enabling environment...\n✓ `prod` environment is enabled\n", "", {{"slug", "prod"}}},
      {{"env", "enable"}, "", "", "", 1, "☓ either slug or id must be provided\n", "", nullptr},
      {{"env", "enable", "--id", "e1"}, "", "PutEnvironment", "", 1,
       " enabling environment...\n☓ failed to enable environment: StatusCode: 409, Error: Conflict, Message: refused\n", "", {{"id", "e1"}}},
      {{"env", "disable", "--slug", "prod"}, "n\n", "", "", 1, ask + "☓ operation aborted\n", "", nullptr},
      {{"env", "disable", "--slug", "prod"}, "\n", "", "", 1, ask + "☓ operation aborted\n", "", nullptr},
      // No answer at all: declined as well, and standard error says how to go on.
      {{"env", "disable", "--slug", "prod"}, "", "", "", 1, ask + "☓ operation aborted\n",
       "☓ No answer: standard input is closed, so nothing was approved. Use --yes to approve without a question.\n",
       nullptr},
      {{"env", "disable", "--slug", "prod"}, "y\n", "DeleteEnvironment", R"({"name": "Prod", "slug": "prod"})", 0,
       ask + " disabling environment...\n✓ `Prod` environment is disabled\n", "", {{"slug", "prod"}}},
      {{"env", "disable", "--id", "e7", "--y"}, "", "DeleteEnvironment", R"({"slug": "old"})", 0,
       " disabling environment...\n✓ `old` environment is disabled\n", "", {{"id", "e7"}}},
      {{"env", "disable", "--id", "e7", "--yes"}, "", "DeleteEnvironment", R"({"slug": "old"})", 0,
       " disabling environment...\n✓ `old` environment is disabled\n", "", {{"id", "e7"}}},
      {{"env", "disable", "--id", "e7", "--y"}, "", "DeleteEnvironment", "", 1,
       " disabling environment...\n☓ failed to disable environment: StatusCode: 409, Error: Conflict, Message: refused\n", "", {{"id", "e7"}}},
      {{"env", "disable", "--slug", "a", "--id", "b", "--y"}, "", "", "", 1,
       "☓ either slug or id must be provided\n", "", nullptr},
  };
  // clang-format on
  for (const Case& k : cases) {
    Harness h(k.input);
    if (!k.method.empty()) {
      if (k.body.empty()) {
        h.backend->errors[k.method] = PlatformFailure(409, "Conflict", "refused");
      } else {
        h.backend->bodies[k.method] = k.body;
      }
    }
    std::string name = fmt::format("{} <{}>", fmt::join(k.args, " "), k.input);
    EXPECT_EQ(h.Run(k.args), k.status) << name;
    EXPECT_EQ(h.Out(), k.out) << name;
    EXPECT_EQ(h.ErrText().substr(0, k.err.size()), k.err) << name;
    if (k.err.empty()) {
      EXPECT_EQ(h.ErrText(), "") << name;
    }
    if (k.method.empty()) {
      EXPECT_TRUE(h.backend->calls.empty()) << name;
    } else {
      ASSERT_EQ(h.backend->calls.size(), 1u) << name;
      EXPECT_EQ(h.backend->calls[0].first, k.method) << name;
      EXPECT_EQ(h.backend->calls[0].second, k.sent) << name;
    }
  }
}

TEST(Handlers, TokenGates) {
  // The platform commands offer a sign-in (none here: the token is missing);
  // the manifest commands print why the token is refused, or hand it to the
  // parser. None of them asks the platform anything.
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  };
  // A case a line, as the table reads.
  // clang-format off
  std::vector<Case> cases = {
      {{"env", "ls"}, kGate, ""},
      {{"bprint", "search", "-q", "pg"}, kGate, ""},
      {{"bprint", "add", "redis"}, "Token is not valid: Token not found. \n", ""},
      {{"bprint", "remove", "redis"}, "Token is not valid: Token not found. \n", ""},
      {{"bprint", "update", "redis"}, "", "Error: Token is not valid: Token not found. \n"},
      {{"bprint", "view", "redis"}, "", "Error: Token is not valid: Token not found. \n"},
  };
  // clang-format on
  for (const Case& k : cases) {
    Harness h;
    // Makes the token check fail with this text. Its closing blank is part of it, which is why the
    // expected lines have a blank before the line break.
    h.auth->Set("Token not found. ");
    std::string name = fmt::format("{}", fmt::join(k.args, " "));
    EXPECT_EQ(h.Run(k.args), 1) << name;
    EXPECT_EQ(h.Out(), k.out) << name;
    EXPECT_EQ(h.ErrText().substr(0, k.err.size()), k.err) << name;
    if (k.err.empty()) {
      EXPECT_EQ(h.ErrText(), "") << name;
    }
    EXPECT_TRUE(h.backend->calls.empty()) << name;
  }
}

// The process arguments' rules applied to the real root, as main applies them.
TEST(Handlers, RootVersionFlagLogoAndHelpMode) {
  struct Case {
    std::vector<std::string> argv;  // the program name first
    bool help, logo;
    int status;
    std::string out, err;
  };
  // A case a line, as the table reads.
  // clang-format off
  std::vector<Case> cases = {
      {{"kestro", "--version"}, false, false, 0, "kestro CLI by Velakestro version: 9.8.7\n", ""},
      {{"./kestro", "-v"}, false, false, 0, "kestro CLI by Velakestro version: 9.8.7\n", ""},
      // Under another name the flag does not exist.
      {{"/opt/bin/kst", "--version"}, false, false, 1, "", "Error: unknown flag: --version\n"},
      {{"kestro", "env", "ls", "--version"}, false, false, 1, "", "Error: unknown flag: --version\n"},
  };
  // clang-format on
  for (const Case& k : cases) {
    Harness h;
    // A fixed version keeps the expected line independent of the build.
    h.conf.Version = "9.8.7";
    bool versionFlag = false;
    std::ostringstream logo;
    std::string name = fmt::format("{}", fmt::join(k.argv, " "));
    // Must come before the run, because these rules decide whether the root has the version flag
    // at all. The result says whether the program was started for its help.
    EXPECT_EQ(commands::ApplyStartupRules(h.c.rootCMD, k.argv, versionFlag, logo), k.help) << name;
    EXPECT_EQ(logo.str().empty(), !k.logo) << name;
    // The program name is dropped here: the harness takes the arguments alone.
    EXPECT_EQ(h.Run(std::vector<std::string>(k.argv.begin() + 1, k.argv.end())), k.status) << name;
    EXPECT_EQ(h.Out(), k.out) << name;
    EXPECT_EQ(h.ErrText().substr(0, k.err.size()), k.err) << name;
  }
  Harness h;
  bool versionFlag = false;
  std::ostringstream logo;
  // The program name alone is the case that turns help mode on and writes the logo. The logo goes
  // to the stream passed in, so it does not appear in the command's own output below.
  EXPECT_TRUE(commands::ApplyStartupRules(h.c.rootCMD, {"kestro"}, versionFlag, logo));
  EXPECT_EQ(logo.str(), std::string(commands::kLogo) + "\n");
  EXPECT_EQ(h.Run({}), 0);
  // A position of 0 means that the output starts with this text; the rest of the help is left
  // open.
  EXPECT_EQ(h.Out().rfind("kestro is a command-line interface (CLI) library", 0), 0u) << h.Out();
}

namespace {

// Both packages carry a property, so a test can tell whether a command keeps or drops it. "other"
// is named by no command and has to come through unchanged.
const char* kManifest = R"({
  "name": "bp",
  "version": "1.0.0",
  "packages": [
    {"name": "other", "version": "0.1.0", "properties": {"keep": true}},
    {"name": "postgres", "version": "1.0.0", "properties": {"old": true}}
  ]
})";
// The version under package_info is the latest one, used when the user names none. The name there
// is "x", while the manifest must get the name the user typed.
const char* kVersions = R"({"package_info": {"name": "x", "version": "2.0.0"}, "versions": [
  {"version": "1.0.0"}, {"version": "2.0.0"}]})";

}  // namespace

// The manifest commands in the harness's working folder: what they print and
// what they leave in kestro.json.
TEST(Handlers, ManifestPackagesAddUpdateRemove) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    nlohmann::json packages;  // null: the file as it was
  };
  nlohmann::json other = {{"name", "other"}, {"version", "0.1.0"}, {"properties", {{"keep", true}}}};
  nlohmann::json postgres = {{"name", "postgres"}, {"version", "1.0.0"}, {"properties", {{"old", true}}}};
  // A case a line, as the table reads.
  // clang-format off
  std::vector<Case> cases = {
      {{"bprint", "add", "redis", "--props", R"({"size": 3})"}, "", 0, "\u2713 redis added successfully.\n",
       {other, postgres, {{"name", "redis"}, {"version", "2.0.0"}, {"properties", {{"size", 3}}}}}},
      {{"bprint", "add", "postgres@1.0.0"}, "", 0, "\u2713 postgres@1.0.0 updated successfully.\n",
       {other, {{"name", "postgres"}, {"version", "1.0.0"}, {"properties", nlohmann::json::object()}}}},
      {{"bprint", "add", "redis@3.0.0"}, "", 1,
       "No such version `3.0.0` for `redis`. Use `kestro bprint add redis` to add the latest version.\n", nullptr},
      {{"bprint", "update", "postgres"}, "\n", 0, "Version 2.0.0 is the latest. Proceed with update? [Yn] ",
       {other, {{"name", "postgres"}, {"version", "2.0.0"}, {"properties", {{"old", true}}}}}},
      {{"bprint", "update", "postgres"}, "n\n", 1, "Version 2.0.0 is the latest. Proceed with update? [Yn] ",
       nullptr},
      {{"bprint", "remove", "postgres@9.9.9"}, "", 0, "", {other, postgres}},
      {{"bprint", "remove", "postgres"}, "", 0, "", {other}},
  };
  // clang-format on
  for (const Case& k : cases) {
    Folder f;
    f.Write("kestro.json", kManifest);
    Harness h(k.input);
    // Set before the run, so that the command works on the manifest in this folder and not on one
    // where the tests were started.
    h.c.workingFolder = f.path.string();
    h.backend->bodies["GetPackageVersions"] = kVersions;
    std::string name = fmt::format("{}", fmt::join(k.args, " "));
    EXPECT_EQ(h.Run(k.args), k.status) << name << ": " << h.ErrText();
    EXPECT_EQ(h.Out(), k.out) << name;
    nlohmann::json doc = f.Manifest();
    // Compares parsed values, so neither the layout of the file nor the order of keys inside an
    // object counts, but the order of the packages does.
    EXPECT_EQ(doc["packages"], k.packages.is_null() ? nlohmann::json::parse(kManifest)["packages"] : k.packages)
        << name;
    // The fields around the package list must survive the rewrite.
    EXPECT_EQ(doc["name"], "bp") << name;
  }
}

TEST(Handlers, ManifestCommandsWithoutAManifest) {
  Folder f;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"bprint", "add", "redis"}, {"bprint", "remove", "redis"}}) {
    Harness h;
    h.c.workingFolder = f.path.string();
    h.backend->bodies["GetPackageVersions"] = kVersions;
    EXPECT_EQ(h.Run(args), 1) << args[1];
    EXPECT_NE(h.Out().find("kestro.json"), std::string::npos) << args[1] << ": " << h.Out();
    EXPECT_FALSE(std::filesystem::exists(f.path / "kestro.json")) << args[1];
  }
}

// What a handler leaves in the log: its start record with the arguments and
// flags it ran with, and each failure with the step that failed.
TEST(Handlers, StartRecordAndFailureRecords) {
  Folder f;
  f.Write("kestro.json", kManifest);
  Harness h;
  h.c.workingFolder = f.path.string();
  h.backend->errors["GetPackageVersions"] = PlatformFailure(500, "Internal Server Error", "boom");
  EXPECT_EQ(h.Run({"bprint", "add", "redis", "--props-file", "p.json"}), 1);
  auto start = h.Records("kestro blueprint add command");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["level"], "info");
  EXPECT_EQ(start[0]["time"], kestro::testing::kLogTime);
  EXPECT_EQ(start[0]["args"], nlohmann::json::array({"redis"}));
  EXPECT_EQ(start[0]["propsFile"], "p.json");
  // The properties file is read before the platform is asked: it does not exist.
  auto failed = h.Records("GetProperties");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["filename"], "deps.cpp");
  EXPECT_TRUE(h.backend->calls.empty());

  Harness v;
  v.c.workingFolder = f.path.string();
  v.auth->Set("Token not found. ");
  EXPECT_EQ(v.Run({"bprint", "remove", "redis"}), 1);
  auto validate = v.Records("Validate");
  ASSERT_EQ(validate.size(), 1u);
  EXPECT_EQ(validate[0]["error"], "Token not found. ");
}

// The switches and the callback port: what they print and what they store,
// one after the other in one home folder, as a user would run them.
TEST(Handlers, SwitchesAndPortStoreTheirSetting) {
  Home home;
  struct Case {
    std::vector<std::string> args;
    std::string out, key;
    nlohmann::json stored;  // null: not looked at
  };
  // A case a line, as the table reads.
  // clang-format off
  std::vector<Case> cases = {
      {{"telemetry", "disable"}, "Telemetry is off\n", "telemetry", false},
      {{"telemetry", "status"}, "Telemetry is off\n", "", nullptr},
      {{"telemetry", "enable"}, "Telemetry is on\n", "telemetry", true},
      {{"telemetry", "status"}, "Telemetry is on\n", "", nullptr},
      {{"auto-update", "enable"}, "Auto-update is on\n", "autoupdate", true},
      {{"auto-update", "status"}, "Auto-Update is on\n", "", nullptr},
      // The port is stored as typed, a text even when it reads as a number.
      {{"update-port", "-p=1234"}, "Port updated! Now your port is 1234.\n", "port", "1234"},
      {{"update-port", "--port", "8080"}, "Port updated! Now your port is 8080.\n", "port", "8080"},
  };
  // clang-format on
  for (const Case& k : cases) {
    Harness h;
    std::string name = fmt::format("{}", fmt::join(k.args, " "));
    EXPECT_EQ(h.Run(k.args), 0) << name << ": " << h.ErrText();
    EXPECT_EQ(h.Out(), k.out) << name;
    EXPECT_EQ(h.ErrText(), "") << name;
    EXPECT_TRUE(h.backend->calls.empty()) << name;
    if (!k.key.empty()) {
      auto doc = config_manager::ParseYAMLDocument(home.Read());
      ASSERT_TRUE(doc) << name << ": " << model::Text(doc.error());
      EXPECT_EQ(doc->value(k.key, nlohmann::json()), k.stored) << name;
    }
  }
  // Nothing set so far was lost on the way.
  auto doc = config_manager::ParseYAMLDocument(home.Read());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->value("telemetry", nlohmann::json()), true);
  EXPECT_EQ(doc->value("autoupdate", nlohmann::json()), true);

  // A settings file that cannot be read is named, and never written over.
  const std::string broken = "token: [unclosed\n";
  std::ofstream(home.Settings()) << broken;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"telemetry", "enable"}, {"update-port", "-p", "9"}}) {
    Harness h;
    std::string name = fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(h.Run(args), 1) << name;
    EXPECT_EQ(h.Out(), "") << name;
    EXPECT_EQ(
        h.ErrText().rfind(
            "Error: failed to set env config: " + home.Settings().string() + ": While parsing config: yaml: line ", 0),
        0u)
        << name << ": " << h.ErrText();
    EXPECT_EQ(home.Read(), broken) << name;
  }
}

// With --json standard output carries one JSON document, the records under
// the platform's own field names, and nothing else: what the command says
// besides (spinner lines, questions, failures, the gate) goes to standard
// error, and the exit status is what it is without --json.
TEST(Handlers, JSONOutputIsOneDocumentOnStandardOutput) {
  const std::string env = R"({"id": "e9", "name": "staging", "slug": "stg", "is_default": true, "is_active": true,
                             "created": "2026-01-02", "cloud_account": "111", "unknown": "dropped"})";
  const nlohmann::json envDoc = {
      {"id", "e9"},        {"name", "staging"},       {"slug", "stg"},         {"is_default", true},
      {"is_active", true}, {"created", "2026-01-02"}, {"cloud_account", "111"}};
  struct Case {
    std::vector<std::string> args;
    std::string input, method, body;  // no body: the platform refuses
    int status;
    nlohmann::json doc;  // null: nothing on standard output
    std::string err;     // what standard error starts with
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {{"env", "ls", "--json"}, "", "GetEnvironments", "[" + env + "]", 0, nlohmann::json::array({envDoc}), ""},
      {{"env", "ls", "--json"}, "", "GetEnvironments", "[]", 0, nlohmann::json::array(), ""},
      {{"env", "ls", "--json"}, "", "GetEnvironments", "", 1, nullptr,
       "Error: ☓ failed to list environments: StatusCode: 409, Error: Conflict, Message: refused\n"},
      {{"clouds", "ls", "--json"}, "", "GetClouds", R"([{"id": "c1", "assume_role_arn": "arn:r"}])", 0,
       nlohmann::json::array({{{"id", "c1"}, {"name", ""}, {"slug", ""}, {"is_active", false}, {"created", ""},
                               {"cloud_account", ""}, {"assume_role_arn", "arn:r"}}}),
       ""},
      {{"clouds", "ls", "--json"}, "", "GetClouds", "", 1, nullptr,
       "☓ failed to list clouds: StatusCode: 409, Error: Conflict, Message: refused\n"},
      {{"env", "create", "--name", "staging", "--json"}, "", "PostEnvironment", env, 0, envDoc,
       " creating environment...\n"},
      {{"env", "create", "--json"}, "", "", "", 1, nullptr,
       "Creation failed, please provide an environment name by using --name\n"},
      {{"env", "enable", "--slug", "stg", "--json"}, "", "PutEnvironment", env, 0, envDoc,
       " enabling environment...\n"},
      {{"env", "enable", "--slug", "stg", "--json"}, "", "PutEnvironment", "", 1, nullptr,
       " enabling environment...\n☓ failed to enable environment: StatusCode: 409, Error: Conflict, Message: refused\n"},
      {{"env", "disable", "--slug", "stg", "--json"}, "y\n", "DeleteEnvironment", env, 0, envDoc,
       "Disabling an environment will immediately block any related activity. \nAre you sure? [yN] "
       " disabling environment...\n"},
      {{"env", "disable", "--slug", "stg", "--json"}, "n\n", "", "", 1, nullptr,
       "Disabling an environment will immediately block any related activity. \nAre you sure? [yN] "
       "☓ operation aborted\n"},
      {{"bprint", "search", "-q", "pg", "--json"}, "", "PostPackageSearch", kPackages, 0,
       nlohmann::json::parse(R"({"packages": [
         {"name": "postgres", "version": "1.2.0", "url": "https://hub.example/postgres", "created": "2024-01-02",
          "verified_at": "", "downloads": 7},
         {"name": "caf\u00e9", "version": "10.0.1", "url": "u", "created": "c", "verified_at": "", "downloads": 1234}],
         "results": 2, "total": 40})"),
       ""},
      // Nothing found is an empty result, not a note.
      {{"bprint", "search", "-q", "zz", "--json"}, "", "PostPackageSearch", R"({"packages": [], "results": 0})", 0,
       {{"packages", nlohmann::json::array()}, {"results", 0}, {"total", 0}}, ""},
      {{"bprint", "view", "pg@1.0.0", "--json"}, "", "GetPackageVersions",
       R"({"package_info": {"name": "pg", "version": "1.2.0"}, "versions": [{"version": "1.0.0", "downloads": 3}]})", 0,
       {{"package_info",
         {{"name", "pg"}, {"version", "1.2.0"}, {"url", ""}, {"created", ""}, {"verified_at", ""}, {"downloads", 0}}},
        {"versions", {{{"version", "1.0.0"}, {"downloads", 3}, {"created", ""}}}}},
       ""},
      {{"bprint", "status", "pg@1.2.0", "--json"}, "", "PostPackageStatus", R"({"version": "1.2.0", "inUse": true})", 0,
       {{"package", "pg@1.2.0"}, {"version", "1.2.0"}, {"inUse", true}, {"downloaded", false}}, ""},
      {{"bprint", "status", "--json"}, "", "", "", 1, nullptr, "Please provide a package name to get status.\n"},
  };
  // clang-format on
  for (const Case& k : cases) {
    Harness h(k.input);
    if (!k.method.empty()) {
      if (k.body.empty()) {
        h.backend->errors[k.method] = PlatformFailure(409, "Conflict", "refused");
      } else {
        h.backend->bodies[k.method] = k.body;
      }
    }
    std::string name = fmt::format("{} <{}>", fmt::join(k.args, " "), k.input);
    EXPECT_EQ(h.Run(k.args), k.status) << name << ": " << h.ErrText();
    if (k.doc.is_null()) {
      EXPECT_EQ(h.Out(), "") << name;
    } else {
      EXPECT_EQ(h.Out(), JSONDocumentOf(k.doc)) << name;
    }
    EXPECT_EQ(h.ErrText().substr(0, k.err.size()), k.err) << name;
    if (k.err.empty()) {
      EXPECT_EQ(h.ErrText(), "") << name;
    }
  }

  // The gate's refusal is a message like any other.
  Harness gated;
  gated.auth->Set("Token not found. ");
  EXPECT_EQ(gated.Run({"env", "ls", "--json"}), 1);
  EXPECT_EQ(gated.Out(), "");
  EXPECT_EQ(gated.ErrText(), kGate);
}

// The document's text: indented by two, ended by a line feed, texts with
// every control character a JSON escape, DEL and C1 included, and bytes that
// are no UTF-8 as U+FFFD; what parses back is the text the platform sent.
TEST(Handlers, JSONDocumentEscapesControlCharacters) {
  using namespace std::string_literals;
  const std::string hostile = "a\x1b[2J\r\x07\0b\x7f\u009b\xff"s;
  nlohmann::json doc = {{"name", hostile}, {"n", 1}};
  const std::string text = commands::JSONDocument(doc);
  EXPECT_EQ(text, "{\n  \"n\": 1,\n  \"name\": \"a\\u001b[2J\\r\\u0007\\u0000b\\u007f\\u009b\uFFFD\"\n}\n");
  EXPECT_EQ(nlohmann::json::parse(text)["name"], "a\x1b[2J\r\x07\0b\x7f\u009b\uFFFD"s);
  // Text that needs no escape is kept as it is, UTF-8 included.
  EXPECT_EQ(commands::JSONDocument({{"name", "caf\u00e9"}}), "{\n  \"name\": \"caf\u00e9\"\n}\n");
}
