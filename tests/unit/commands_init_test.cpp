// `bprint init` in-process: the questions with their defaults, a version
// asked again until it is one, and the last question that alone decides
// whether kestro.json is written.
#include <gtest/gtest.h>

#include "command_fakes.hpp"
#include "term/ask.hpp"

using namespace kestro;
using kestro::testing::Folder;
using kestro::testing::Harness;

namespace {

const std::string kIntro =
    "This utility will walk you through creating a kestro.json file.\n"
    "It only covers the most common items, and tries to guess sensible defaults.\n\n"
    "See `kestro blueprint init --help` for documentation on these fields\n"
    "and all other options.\n\n"
    "Press ^C at any time to quit.\n";

// The questions up to the licence, with the folder's name suggested.
std::string Questions(const std::string& suggestion, int versionAsked = 1) {
  std::string text = "package name: [" + suggestion + "] ";
  for (int i = 0; i < versionAsked; ++i) {
    if (i > 0) text += "Invalid version format. Use Major.Minor.Path structure (i.e.1.0.0)\n";
    text += "version: [1.0.0] ";
  }
  return text + "description: author: user-7git repository: licence: [ISC] ";
}

}  // namespace

TEST(Init, AsksWritesAndRefuses) {
  const std::string existing = R"({"name": "kept", "version": "9.9.9"})";
  struct Case {
    std::string name, input;
    int versionAsked;
    nlohmann::json written;  // null: kestro.json left as it was
    std::string err;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      // Enter everywhere: the defaults, and yes to the last question.
      {"defaults", "\n\n\n\n\n\n\n", 1,
       {{"name", "my-project"}, {"version", "1.0.0"}, {"description", ""}, {"author", "user-7"}, {"license", "ISC"}},
       ""},
      {"answers", "db\n1.0\nv2\n2.1.0\nA database\nann\nhttps://git.example/db\nMIT\nyes\n", 3,
       {{"name", "db"},
        {"version", "2.1.0"},
        {"description", "A database"},
        {"author", "ann"},
        {"license", "MIT"},
        {"repository", {{"type", "git"}, {"url", "https://git.example/db"}}}},
       ""},
      {"declined", "db\n\n\n\n\n\nno\n", 1, nullptr, ""},
      // The fields take their defaults at the end of input; the last question
      // does not: nobody said yes, so nothing is written.
      {"end of input", "", 1, nullptr, term::NoAnswer::Pipe().Text()},
  };
  // clang-format on
  for (const Case& k : cases) {
    Folder f;
    std::filesystem::create_directory(f.path / "My Project");
    const std::filesystem::path project = f.path / "My Project";
    std::ofstream(project / "kestro.json") << existing;
    Harness h(k.input);
    h.conf.SetUserID("user-7");
    h.c.workingFolder = project.string();
    const bool yes = !k.written.is_null();
    EXPECT_EQ(h.Run({"bprint", "init"}), yes ? 0 : 1) << k.name << ": " << h.ErrText();
    const std::string out = h.Out();
    const std::string head = kIntro + Questions("my-project", k.versionAsked) + "\nAbout to write to " +
                             (project / "kestro.json").string() + ":\n\n";
    EXPECT_EQ(out.substr(0, head.size()), head) << k.name;
    const std::string tail =
        yes ? "Is this OK? [yes] Configuration saved successfully.\n" : "Is this OK? [yes] Aborted.\n";
    ASSERT_GE(out.size(), tail.size()) << k.name;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << k.name;
    EXPECT_EQ(h.ErrText(), k.err) << k.name;

    std::ifstream in(project / "kestro.json");
    std::string file(std::istreambuf_iterator<char>(in), {});
    if (yes) {
      nlohmann::json doc = nlohmann::json::parse(file);
      EXPECT_EQ(doc, k.written) << k.name << ": " << file;
      // What was shown is what was written, the preview in the record's form
      // (its key "licence"), the file in the document's ("license").
      const std::string shown = out.substr(head.size(), out.size() - head.size() - tail.size());
      nlohmann::json preview = k.written;
      preview["licence"] = preview["license"];
      preview.erase("license");
      EXPECT_EQ(nlohmann::json::parse(shown), preview) << k.name;
    } else {
      EXPECT_EQ(file, existing) << k.name;
    }
    EXPECT_TRUE(h.backend->calls.empty()) << k.name;
  }
}
