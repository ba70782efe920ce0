// `bprint publish` and `bprint prepare` in-process: what is archived and
// sent (over the fake archiver and platform), what is said when the
// manifest or the platform is wrong, and that a dry run or a declined
// question sends nothing.
#include <gtest/gtest.h>

#include "command_fakes.hpp"
#include "term/ask.hpp"

using namespace kestro;
using kestro::testing::Folder;
using kestro::testing::Harness;

namespace {

const char* kManifest = R"({"name": "bp", "version": "1.0.0", "packages": [{"name": "pg", "version": "1.2.0"}]})";

Err PlatformFailure(int status, const std::string& error, const std::string& message) {
  auto e = std::make_shared<model::BackStatusError>();
  e->StatusCode = status;
  e->Err = error;
  e->Message = message;
  return e;
}

}  // namespace

// The upload: the project folder packed with its ignore file and the
// manifest, sent as the zip and the manifest, private unless told otherwise.
TEST(Publish, ArchivesTheProjectAndSendsTheZipAndTheManifest) {
  for (bool privateFlag : {true, false}) {
    Folder f;
    f.Write("kestro.json", kManifest);
    Harness h;
    h.c.workingFolder = f.path.string();
    h.backend->bodies["PostPackage"] = R"({"name": "bp", "version": "1.0.0"})";
    std::vector<std::string> args = {"bprint", "publish"};
    if (!privateFlag) args.push_back("--private=false");
    ASSERT_EQ(h.Run(args), 0) << h.ErrText();
    EXPECT_EQ(h.Out(), "Publishing `bp`...\n\u2713 bp published successfully.\n");
    EXPECT_EQ(h.ErrText(), "");

    const std::string manifest = (f.path / "kestro.json").string();
    ASSERT_EQ(h.archiver->calls.size(), 1u);
    const auto& packed = h.archiver->calls[0];
    EXPECT_EQ(packed.op, "Archive");
    EXPECT_EQ(packed.sources, std::vector<std::string>{f.path.string()});
    EXPECT_EQ(packed.ignoreFileName, ".kestroignore");
    EXPECT_EQ(packed.extraFiles, std::vector<std::string>{manifest});

    ASSERT_EQ(h.backend->Methods(), std::vector<std::string>{"PostPackage"});
    const nlohmann::json& sent = h.backend->calls[0].second;
    EXPECT_EQ(sent["private"], privateFlag);
    ASSERT_EQ(sent["files"].size(), 2u);
    EXPECT_EQ(sent["files"][0]["field"], "package");
    EXPECT_EQ(sent["files"][0]["type"], "application/zip");
    // The zip sent is the one the archiver wrote, and it does not outlive the run.
    EXPECT_EQ(sent["files"][0]["path"], packed.destination);
    EXPECT_EQ(sent["files"][0]["content"], h.archiver->archive);
    EXPECT_FALSE(std::filesystem::exists(packed.destination));
    EXPECT_EQ(sent["files"][1],
              (nlohmann::json{
                  {"field", "kestro"}, {"type", "application/json"}, {"path", manifest}, {"content", kManifest}}));
  }
}

// Every way a publish is refused: the exit status, what the user reads on
// each stream, and whether anything was packed or sent.
TEST(Publish, RefusalsSayWhy) {
  struct Case {
    std::string name;
    std::string manifest;  // empty: none
    std::vector<std::string> flags;
    Err uploadError;
    Err archiveError;
    std::string out, err;  // err: what standard error starts with ("{}": the project folder)
    bool packed, sent;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"no manifest", "", {}, nullptr, nullptr, "",
       "Error: Unable to publish package. kestro.json not found at {}\n", false, false},
      {"malformed manifest", R"({"name": "bp",)", {}, nullptr, nullptr, "",
       "Error: Unable to publish package. kestro.json at {} can't be read: ", false, false},
      {"no version", R"({"name": "bp", "packages": [{"name": "pg"}]})", {}, nullptr, nullptr, "",
       "Error: version must be included in kestro.json and cannot be empty.\n", false, false},
      {"no source folder", kManifest, {"--src", "/nonexistent/kestro-src"}, nullptr, nullptr, "",
       "Error: unable to publish package. /nonexistent/kestro-src: No such directory\n", false, false},
      {"archive fails", kManifest, {}, nullptr, model::New("zip: disk full"), "Publishing `bp`...\n",
       "Error: failed to archive: zip: disk full\n", true, false},
      // The platform answered: its refusal is the news.
      {"401", kManifest, {}, PlatformFailure(401, "Unauthorized", "token revoked"), nullptr,
       "Publishing `bp`...\nThe server refused the upload; request ended with an error: StatusCode: 401, Error: "
       "Unauthorized, Message: token revoked\n",
       "Error: PostPackage: StatusCode: 401, Error: Unauthorized, Message: token revoked\n", true, true},
      {"unreachable", kManifest, {}, model::New("dial tcp 127.0.0.1:1: connection refused"), nullptr,
       "Publishing `bp`...\nCan't reach server; request ended with an error: dial tcp 127.0.0.1:1: connection "
       "refused\n",
       "Error: PostPackage: dial tcp 127.0.0.1:1: connection refused\n", true, true},
  };
  // clang-format on
  for (const Case& k : cases) {
    Folder f;
    if (!k.manifest.empty()) f.Write("kestro.json", k.manifest);
    Harness h;
    h.c.workingFolder = f.path.string();
    h.archiver->archiveError = k.archiveError;
    if (k.uploadError) {
      h.backend->errors["PostPackage"] = k.uploadError;
    } else {
      h.backend->bodies["PostPackage"] = R"({"name": "bp"})";
    }
    std::vector<std::string> args = {"bprint", "publish"};
    args.insert(args.end(), k.flags.begin(), k.flags.end());
    EXPECT_EQ(h.Run(args), 1) << k.name;
    EXPECT_EQ(h.Out(), k.out) << k.name;
    std::string err = k.err;
    if (auto at = err.find("{}"); at != std::string::npos) err.replace(at, 2, f.path.string());
    EXPECT_EQ(h.ErrText().substr(0, err.size()), err) << k.name << ": " << h.ErrText();
    EXPECT_EQ(!h.archiver->calls.empty(), k.packed) << k.name;
    EXPECT_EQ(!h.backend->calls.empty(), k.sent) << k.name;
  }
}

// A dry run lists what the upload would hold, needs no sign-in and sends
// nothing; with --json the list is a document of paths and sizes.
TEST(Publish, DryRunListsAndSendsNothing) {
  Folder f;
  f.Write("kestro.json", kManifest);
  for (bool json : {false, true}) {
    Harness h;
    h.auth->Set("Token not found. ");
    h.c.workingFolder = f.path.string();
    h.archiver->listed = {{"kestro.json", 80, false}, {"src/", 0, true}, {"src/main\x1b[2J.tf", 12, false}};
    std::vector<std::string> args = {"bprint", "publish", "--dry-run"};
    if (json) args.push_back("--json");
    ASSERT_EQ(h.Run(args), 0) << h.ErrText();
    if (json) {
      EXPECT_EQ(nlohmann::json::parse(h.Out()),
                nlohmann::json::parse(R"([{"path": "kestro.json", "size": 80}, {"path": "src/", "size": 0},
                                          {"path": "src/main\u001b[2J.tf", "size": 12}])"));
    } else {
      // A name from the project cannot drive the terminal.
      EXPECT_EQ(h.Out(), "kestro.json\nsrc/\nsrc/main^[[2J.tf\n");
    }
    EXPECT_TRUE(h.backend->calls.empty());
    EXPECT_EQ(h.auth->calls, 0) << "no sign-in needed";
    ASSERT_EQ(h.archiver->calls.size(), 1u);
    EXPECT_EQ(h.archiver->calls[0].op, "List");
    EXPECT_EQ(h.archiver->calls[0].ignoreFileName, ".kestroignore");
  }
}

// prepare: the Terraform folder packed and sent, the platform's answer
// unpacked into the output folder.
TEST(Prepare, SendsTheTerraformFolderAndUnpacksTheAnswer) {
  Folder f;
  f.Write("src/main.tf", "resource \"x\" \"y\" {}\n");
  Harness h;
  h.conf.Services.FeedbackUrl = "https://feedback.example";
  h.c.workingFolder = f.path.string();
  h.backend->bodies["PostRescueExtract"] = "PK the refactored archive";
  h.archiver->extracted = {{"main.tf", "refactored\n"}};
  std::filesystem::create_directory(f.path / "out");
  ASSERT_EQ(h.Run({"bprint", "prepare", "--source", "src", "-o", "out"}), 0) << h.ErrText();
  const std::string src = (f.path / "src").string(), out = (f.path / "out").string();
  EXPECT_EQ(h.Out(),
            "** Terraform Prepare Command is still in BETA - feedback here: https://feedback.example **\n"
            "Refactoring `" +
                src + "`...\nRefactored files saved to " + out + "\n");
  ASSERT_EQ(h.archiver->calls.size(), 2u);
  EXPECT_EQ(h.archiver->calls[0].op, "Archive");
  EXPECT_EQ(h.archiver->calls[0].sources, std::vector<std::string>{src});
  EXPECT_EQ(h.archiver->calls[0].ignoreFileName, "");
  ASSERT_EQ(h.backend->Methods(), std::vector<std::string>{"PostRescueExtract"});
  const nlohmann::json& files = h.backend->calls[0].second["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["field"], "terraform");
  EXPECT_EQ(files[0]["content"], h.archiver->archive);
  EXPECT_EQ(h.archiver->calls[1].op, "Extract");
  EXPECT_EQ(h.archiver->calls[1].received, "PK the refactored archive");
  EXPECT_EQ(h.archiver->calls[1].destination, out);
  EXPECT_EQ(f.Read("out/main.tf"), "refactored\n");
  EXPECT_EQ(f.Read("src/main.tf"), "resource \"x\" \"y\" {}\n");
}

// What prepare refuses, and the question before it writes over the source.
TEST(Prepare, RefusalsAndTheOverwriteQuestion) {
  const std::string beta = "** Terraform Prepare Command is still in BETA - feedback here:  **\n";
  const std::string overwrite = "You current .tf files will be overwritten. Are you sure you want to continue ? [Yn] ";
  struct Case {
    std::string name, input;
    std::map<std::string, std::string> files;
    std::vector<std::string> flags;
    Err extractError;
    int status;
    std::string out, err;  // "{}": the working folder
    bool sent;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"declined", "n\n", {{"main.tf", "x"}}, {}, nullptr, 1, beta + overwrite, "", false},
      {"end of input", "", {{"main.tf", "x"}}, {}, nullptr, 1, beta + overwrite, term::NoAnswer::Pipe().Text(),
       false},
      {"accepted", "yes\n", {{"main.tf", "x"}}, {}, nullptr, 0,
       beta + overwrite + "Refactoring `{}`...\nRefactored files saved to {}\n", "", true},
      {"no tf files", "", {{"readme.md", "x"}}, {"-o", "out"}, nullptr, 1, beta + "Unable to locate `.tf` files at `{}\n`",
       "", false},
      {"not terraform", "", {{"main.tf", "x"}, {"kestro.json", R"({"name": "bp", "native": {"type": "pulumi"}})"}},
       {"-o", "out"}, nullptr, 1,
       beta + "`pulumi` is not supported yet. `kestro bprint prepare` supports only Terraform language\n", "", false},
      {"no native", "", {{"main.tf", "x"}, {"kestro.json", R"({"name": "bp"})"}}, {"-o", "out"}, nullptr, 1,
       beta + "native.type is empty\n", "", false},
      {"unpacking fails", "", {{"main.tf", "x"}}, {"-o", "out"}, model::New("zip: not a valid zip file"), 1,
       beta + "Refactoring `{}`...\n", "Error: failed to unpack output file: zip: not a valid zip file (the received archive is kept at ",
       true},
  };
  // clang-format on
  for (const Case& k : cases) {
    Folder f;
    for (const auto& [name, text] : k.files) f.Write(name, text);
    Harness h(k.input);
    h.c.workingFolder = f.path.string();
    h.backend->bodies["PostRescueExtract"] = "PK answer";
    h.archiver->extractError = k.extractError;
    std::vector<std::string> args = {"bprint", "prepare"};
    args.insert(args.end(), k.flags.begin(), k.flags.end());
    EXPECT_EQ(h.Run(args), k.status) << k.name << ": " << h.ErrText();
    auto fill = [&](std::string text) {
      for (size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, f.path.string());
      return text;
    };
    EXPECT_EQ(h.Out(), fill(k.out)) << k.name;
    EXPECT_EQ(h.ErrText().substr(0, k.err.size()), k.err) << k.name << ": " << h.ErrText();
    if (k.err.empty()) {
      EXPECT_EQ(h.ErrText(), "") << k.name;
    }
    EXPECT_EQ(!h.backend->calls.empty(), k.sent) << k.name;
    if (k.extractError) {
      // The kept archive is what the platform sent, for the user to look into.
      std::string kept = h.ErrText().substr(k.err.size());
      kept = kept.substr(0, kept.find(')'));
      std::ifstream in(kept, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "PK answer") << kept;
      std::filesystem::remove(kept);
    }
  }
  // Without a valid token nothing is read or sent.
  Folder f;
  f.Write("main.tf", "x");
  Harness gated;
  gated.auth->Set("Token not found. ");
  gated.c.workingFolder = f.path.string();
  EXPECT_EQ(gated.Run({"bprint", "prepare"}), 1);
  EXPECT_EQ(gated.Out(), "Can't determine user identity. Use `kestro login` to associate CLI with an identity.\n");
  EXPECT_TRUE(gated.archiver->calls.empty());
  EXPECT_TRUE(gated.backend->calls.empty());
}
