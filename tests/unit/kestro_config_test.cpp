// The blueprint manifest: validation, the record form, the document form
// written by the settings store, case-insensitive reading and error texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "config_manager/config_manager.hpp"
#include "config_manager/json_text.hpp"
#include "config_manager/kestro_config.hpp"
#include "result_assert.hpp"

using kestro::ErrOf;
using kestro::testing::Took;

namespace fs = std::filesystem;
using namespace kestro;
using namespace kestro::config_manager;
using nlohmann::json;

namespace {

// Gives one test a folder of its own and removes it, contents included, when the object goes out
// of scope. A failed ASSERT returns from the test body, so the folder goes away on that path too.
class TempDir {
 public:
  TempDir() {
    // mkdtemp needs a template that ends in six X characters and overwrites them in place, so the
    // text sits in a writable string rather than a literal. The pointer it returns is into that
    // same buffer, and path_ copies it before tmpl goes away.
    std::string tmpl = (fs::temp_directory_path() / "kestro-manifest-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Returns a string rather than a path, so the result goes straight to WriteText and compares
  // directly with ConfigFilePath().
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Creates the file or replaces its contents. The stream is closed by its destructor, so the bytes
// have been handed over before the code under test opens the same path.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// A file that cannot be opened reads as an empty string, which then shows up as a mismatch against
// the expected text.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits that st_mode also carries, so a regular file with mode 0640
  // compares equal to 0640 and not to 0100640.
  return st.st_mode & 07777;
}

// The smallest record that passes IsValid: a name, a three-number version and a native part whose
// path `/` exists on the platform. Each case starts from it, so whatever it breaks is the cause of
// the message it expects.
KestroConfig Base() {
  KestroConfig c;
  c.Name = "bp";
  c.Version = "1.0.0";
  c.Native = Native{"terraform", "/"};
  return c;
}

}  // namespace

// Where a record breaks more than one rule, one message comes back and not a list. The cases with
// two faults therefore fix which rule is looked at first.
TEST(KestroConfigIsValid, RulesInOrder) {
  TempDir tmp;
  // An empty file stands in as a native path: the check asks whether the path exists, not whether
  // it is a folder or what it holds.
  std::string file = tmp / "main.tf";
  WriteText(file, "");
  // Expected only when both parts are absent. The case that resets Native leaves Packages empty as
  // well, while the later packages-only case resets Native and passes.
  const std::string rule4 =
      "`kestro.json` must include either the `packages` or `native` fields.\n"
      "  - Use `kestro bprint add` to add a nested blueprint\n"
      "  - Use `kestro bprint create` to add native code";
  // Shared by the malformed versions: too few numbers, a `+build.5` suffix and a leading `v`.
  // Leading zeros and a `-rc.1` suffix are accepted, so this is looser than strict semantic
  // versioning.
  const std::string versionMsg =
      "`version` must follow the versioning guidelines: \"major.minor.patch[-pre-release]\".";
  // Members are given in the order path, name, version, properties. With an empty path and both
  // other texts set, this entry passes, so it serves as the good neighbour in lists that hold a
  // bad one.
  Package named{"", "@org/db", "1.2.3", std::nullopt};
  struct Case {
    const char* what;
    // Takes the record by reference and changes it in place. Some of the lambdas refer to `file`
    // and `named`, so those must outlive the table, as they do here.
    std::function<void(KestroConfig&)> edit;
    bool valid;
    std::string message;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"native folder", [](KestroConfig&) {}, true, ""},
      {"empty name", [](KestroConfig& c) { c.Name = ""; }, false,
       "name must be included in kestro.json and cannot be empty."},
      {"empty name and version reports the name",
       [](KestroConfig& c) {
         // Both texts are emptied, yet only the message about the name is expected; checking the
         // version first would fail this case.
         c.Name = "";
         c.Version = "";
       },
       false, "name must be included in kestro.json and cannot be empty."},
      {"empty version", [](KestroConfig& c) { c.Version = ""; }, false,
       "version must be included in kestro.json and cannot be empty."},
      {"two numbers", [](KestroConfig& c) { c.Version = "1.0"; }, false, versionMsg},
      {"build suffix", [](KestroConfig& c) { c.Version = "1.2.3+build.5"; }, false, versionMsg},
      {"leading letter", [](KestroConfig& c) { c.Version = "v1.2.3"; }, false, versionMsg},
      {"leading zeros", [](KestroConfig& c) { c.Version = "01.2.3"; }, true, ""},
      {"pre-release", [](KestroConfig& c) { c.Version = "1.2.3-rc.1"; }, true, ""},
      {"only name and version", [](KestroConfig& c) { c.Native.reset(); }, false, rule4},
      {"capital Terraform", [](KestroConfig& c) { c.Native->Type = "Terraform"; }, false,
       "Type `Terraform` is not supported by Velakestro yet."},
      {"opentufo", [](KestroConfig& c) { c.Native->Type = "opentufo"; }, true, ""},
      {"opentofu is not the name", [](KestroConfig& c) { c.Native->Type = "opentofu"; }, false,
       "Type `opentofu` is not supported by Velakestro yet."},
      {"type checked before path",
       [](KestroConfig& c) {
         // Type and path are both unacceptable here. Getting the type message shows that the path
         // is not reported until the type is known to be supported.
         c.Native->Type = "pulumi";
         c.Native->Path = "/no/such/place";
       },
       false, "Type `pulumi` is not supported by Velakestro yet."},
      {"missing native path", [](KestroConfig& c) { c.Native->Path = "/no/such/place"; }, false,
       "No such path: /no/such/place"},
      {"native path is a file", [&](KestroConfig& c) { c.Native->Path = file; }, true, ""},
      {"relative native path from the working folder",
       [](KestroConfig& c) { c.Native->Path = "kestro-no-such-relative-folder"; }, false,
       "No such path: kestro-no-such-relative-folder"},
      {"packages only",
       [&](KestroConfig& c) {
         // Base() sets a native part, which would satisfy the rule by itself; it has to go for the
         // package list to be what makes the record valid.
         c.Native.reset();
         c.Packages = {named};
       },
       true, ""},
      {"second entry has path and name",
       [&](KestroConfig& c) {
         // The good entry comes first, so the bad one has index 1 and the message says #2:
         // validation counts packages from one. The read errors further down count from zero, as
         // in `packages[0]`.
         c.Native.reset();
         c.Packages = {named, Package{"https://git.example/x", "x", "", std::nullopt}};
       },
       false, "Unable to process package #2; `path` can't co-exist with `name` and `version`."},
      {"path and version",
       [&](KestroConfig& c) { c.Packages = {Package{"./x", "", "1.0.0", std::nullopt}}; }, false,
       "Unable to process package #1; `path` can't co-exist with `name` and `version`."},
      {"only properties",
       [&](KestroConfig& c) { c.Packages = {Package{"", "", "", json{{"a", 1}}}, named}; }, false,
       "Unable to process package #1; `name` and `version` are required fields."},
      {"name without version passes",
       [&](KestroConfig& c) { c.Packages = {Package{"", "x", "", std::nullopt}, Package{"", "", "2.0.0", std::nullopt}}; },
       true, ""},
      {"path alone passes", [&](KestroConfig& c) { c.Packages = {Package{"https://git.example/x", "", "", std::nullopt}}; },
       true, ""},
  };
  // clang-format on
  for (const auto& tc : cases) {
    // A fresh record for each case, so an edit cannot carry over into the next one.
    KestroConfig c = Base();
    tc.edit(c);
    // A null Err means the record is valid, so the pointer has to be tested before its text is
    // asked for.
    Err invalid = c.IsValid();
    EXPECT_EQ(invalid == nullptr, tc.valid) << tc.what;
    // Valid cases list an empty message, so the same comparison covers both outcomes.
    EXPECT_EQ(invalid ? invalid->Error() : "", tc.message) << tc.what;
  }
}

TEST(KestroConfigRecordForm, MemberOrderOmissionsAndEscapes) {
  struct Case {
    const char* what;
    KestroConfig cfg;
    std::string want;
  };
  KestroConfig full;
  full.Author = "Ann <ann@example.com>";
  full.Name = "db&cache";
  full.Description = "a > b";
  full.Licence = "MIT";
  full.Version = "1.2.3";
  full.Repository = Repository{"git", "https://git.example/db?a=1&b=2"};
  // Properties are given as zeta, Alpha, mid and come out as Alpha, mid, zeta: a json object sorts
  // its keys by byte value, which puts capitals first. The second entry has only a path, so its
  // empty name and version are left out, while its absent properties are written as null.
  full.Packages = {
      Package{"", "@org/net", "0.1.0",
              json::parse(R"({"zeta": [1, 2.5, {"b": true, "a": null}], "Alpha": "x", "mid": {}})")},
      Package{"https://git.example/x", "", "", std::nullopt},
  };
  full.Native = Native{"terraform", "./src/terraform/"};
  // Only the name is set. The other four texts are still written, as empty strings, but
  // repository, packages and native do not appear at all.
  KestroConfig minimal;
  minimal.Name = "n";
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"full", full,
       "{\n"
       "    \"author\": \"Ann \\u003cann@example.com\\u003e\",\n"
       "    \"name\": \"db\\u0026cache\",\n"
       "    \"description\": \"a \\u003e b\",\n"
       "    \"licence\": \"MIT\",\n"
       "    \"version\": \"1.2.3\",\n"
       "    \"repository\": {\n"
       "        \"type\": \"git\",\n"
       "        \"url\": \"https://git.example/db?a=1\\u0026b=2\"\n"
       "    },\n"
       "    \"packages\": [\n"
       "        {\n"
       "            \"name\": \"@org/net\",\n"
       "            \"version\": \"0.1.0\",\n"
       "            \"properties\": {\n"
       "                \"Alpha\": \"x\",\n"
       "                \"mid\": {},\n"
       "                \"zeta\": [\n"
       "                    1,\n"
       "                    2.5,\n"
       "                    {\n"
       "                        \"a\": null,\n"
       "                        \"b\": true\n"
       "                    }\n"
       "                ]\n"
       "            }\n"
       "        },\n"
       "        {\n"
       "            \"path\": \"https://git.example/x\",\n"
       "            \"properties\": null\n"
       "        }\n"
       "    ],\n"
       "    \"native\": {\n"
       "        \"type\": \"terraform\",\n"
       "        \"path\": \"./src/terraform/\"\n"
       "    }\n"
       "}"},
      {"empty members are kept, optional ones left out", minimal,
       "{\n"
       "    \"author\": \"\",\n"
       "    \"name\": \"n\",\n"
       "    \"description\": \"\",\n"
       "    \"licence\": \"\",\n"
       "    \"version\": \"\"\n"
       "}"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    std::string out;
    ASSERT_TRUE(Took(tc.cfg.ToPrettyJson(), out)) << tc.what;
    EXPECT_EQ(out, tc.want) << tc.what;
  }
}

TEST(KestroConfigRecordForm, UnrepresentableNumberFails) {
  KestroConfig c = Base();
  // JSON has no form for NaN. The json library's own dump would write null in its place, so the
  // failure expected here shows that the value is refused rather than quietly changed.
  c.Packages = {Package{"", "x", "1.0.0", json{{"n", std::numeric_limits<double>::quiet_NaN()}}}};
  Err e = ErrOf(c.ToPrettyJson());
  ASSERT_NE(e, nullptr);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // wording after the prefix is left open and printed on failure.
  EXPECT_EQ(e->Error().rfind("failed to marshal to json, err: json: unsupported value: ", 0), 0u) << e->Error();
}

// The document form differs from the record form: two-space indents, and top-level members in
// alphabetical order. Top-level names are written in lower case, so `VERSION` in the input becomes
// `version`, while names inside properties, such as `Keep` and `Case`, stay as they were.
TEST(KestroConfigDocumentForm, RewriteKeepsWhatItDoesNotSet) {
  struct Case {
    const char* what;
    std::string file;
    // Has to change the store and the record alike: the store is what gets written, and the record
    // is what the file is compared with after reading it back.
    std::function<void(vCfg&, KestroConfig&)> change;
    std::string want;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"packages replaced; unknown members, license, numbers and escapes kept",
       "{\"Name\":\"bp\",\"VERSION\":\"1.0.0\",\"license\":\"MIT\",\"x-extra\":{\"z\":1,\"a\":[true,null]},"
       "\"repository\":{\"url\":\"https://g.example/r\",\"type\":\"git\"},\"description\":\"<b>&</b>\","
       "\"packages\":[{\"name\":\"db\",\"version\":\"1.0.0\",\"properties\":{\"big\":123456789012345678901234567890,"
       "\"u64\":18446744073709551615,\"i64\":-9223372036854775808,\"beyondDouble\":9007199254740993,"
       "\"dec\":1.50,\"exp\":1e3,\"pi\":3.14159,\"long\":0.1000000000000000000000001,"
       "\"Keep\":{\"Case\":[1,\"<\"]}}},{\"path\":\"https://g.example/p\"}],\"author\":\"\"}",
       [](vCfg& cfg, KestroConfig& k) {
         // Set replaces the whole `packages` member, so the entries already read have to be in the
         // list too, and they pass through the record form on the way. Their numbers must survive
         // that: 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, and
         // 1.50 would lose its last zero.
         k.Packages.push_back(Package{"", "new", "2.0.0", std::nullopt});
         cfg.Set("packages", ToOrderedJson(k.Packages));
       },
       "{\n"
       "  \"author\": \"\",\n"
       "  \"description\": \"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\n"
       "  \"license\": \"MIT\",\n"
       "  \"name\": \"bp\",\n"
       "  \"packages\": [\n"
       "    {\n"
       "      \"name\": \"db\",\n"
       "      \"version\": \"1.0.0\",\n"
       "      \"properties\": {\n"
       "        \"Keep\": {\n"
       "          \"Case\": [\n"
       "            1,\n"
       "            \"\\u003c\"\n"
       "          ]\n"
       "        },\n"
       "        \"beyondDouble\": 9007199254740993,\n"
       "        \"big\": 123456789012345678901234567890,\n"
       "        \"dec\": 1.50,\n"
       "        \"exp\": 1e3,\n"
       "        \"i64\": -9223372036854775808,\n"
       "        \"long\": 0.1000000000000000000000001,\n"
       "        \"pi\": 3.14159,\n"
       "        \"u64\": 18446744073709551615\n"
       "      }\n"
       "    },\n"
       "    {\n"
       "      \"path\": \"https://g.example/p\",\n"
       "      \"properties\": null\n"
       "    },\n"
       "    {\n"
       "      \"name\": \"new\",\n"
       "      \"version\": \"2.0.0\",\n"
       "      \"properties\": null\n"
       "    }\n"
       "  ],\n"
       "  \"repository\": {\n"
       "    \"type\": \"git\",\n"
       "    \"url\": \"https://g.example/r\"\n"
       "  },\n"
       "  \"version\": \"1.0.0\",\n"
       "  \"x-extra\": {\n"
       "    \"a\": [\n"
       "      true,\n"
       "      null\n"
       "    ],\n"
       "    \"z\": 1\n"
       "  }\n"
       "}"},
      {"native set from a record keeps its member order",
       "{\"name\":\"bp\",\"version\":\"1.0.0\",\"license\":\"\",\"author\":\"a\",\"description\":\"\"}",
       [](vCfg& cfg, KestroConfig& k) {
         // Inside the member the order stays type, then path, where sorting would put path first.
         // The member itself still takes its sorted place, between name and version.
         k.Native = Native{"terraform", "./src/terraform/"};
         cfg.Set("native", ToOrderedJson(*k.Native));
       },
       "{\n"
       "  \"author\": \"a\",\n"
       "  \"description\": \"\",\n"
       "  \"license\": \"\",\n"
       "  \"name\": \"bp\",\n"
       "  \"native\": {\n"
       "    \"type\": \"terraform\",\n"
       "    \"path\": \"./src/terraform/\"\n"
       "  },\n"
       "  \"version\": \"1.0.0\"\n"
       "}"},
      {"removing the last package writes an empty list",
       "{\"name\":\"bp\",\"version\":\"1.0.0\",\"packages\":[{\"name\":\"a\",\"version\":\"1.0.0\",\"properties\":{}}]}",
       [](vCfg& cfg, KestroConfig& k) {
         // An empty list that is set explicitly is written as `[]`. This is unlike the record
         // form, which leaves an empty package list out.
         k.Packages.clear();
         cfg.Set("packages", ToOrderedJson(k.Packages));
       },
       "{\n  \"name\": \"bp\",\n  \"packages\": [],\n  \"version\": \"1.0.0\"\n}"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    TempDir tmp;
    WriteText(tmp / "kestro.json", tc.file);
    ::chmod((tmp / "kestro.json").c_str(), 0640);
    vCfg cfg;
    KestroConfig k;
    // Reading comes first because it loads the document that Set changes and fixes the path;
    // WriteConfig takes no path of its own.
    ASSERT_TRUE(Took(cfg.ReadKestroConfig(tmp.path()), k)) << tc.what;
    tc.change(cfg, k);
    ASSERT_EQ(cfg.WriteConfig(), nullptr) << tc.what;
    EXPECT_EQ(ReadText(tmp / "kestro.json"), tc.want) << tc.what;
    // With the common umask of 022 a newly made file would get 0644, so 0640 can be told apart
    // from a mode that was simply not carried over.
    EXPECT_EQ(ModeOf(tmp / "kestro.json"), 0640u) << tc.what << ": a rewrite keeps the file's mode";
    // Written whole through a temporary file that does not stay behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1) << tc.what;
    // Read back, the record is the one that was written, numbers included;
    // written again from it, the file is the same.
    vCfg again;
    // A second store and record, filled only from the file, so nothing remembered in memory by the
    // first pair can hide a value that was lost on disk.
    KestroConfig k2;
    ASSERT_TRUE(Took(again.ReadKestroConfig(tmp.path()), k2)) << tc.what;
    std::string before, after;
    // Both records are turned into compact one-line JSON and compared as text, which covers every
    // member that form writes and the spelling of the numbers in one step.
    ASSERT_TRUE(Took(DumpJSON(ToOrderedJson(k), -1), before));
    ASSERT_TRUE(Took(DumpJSON(ToOrderedJson(k2), -1), after));
    EXPECT_EQ(after, before) << tc.what;
    // Guarded because setting an empty list adds a member. The native case has no `packages` in
    // its file, and an unguarded Set would write `"packages": []` and break the comparison. Where
    // the list was emptied on purpose, the `[]` is already in the document just read.
    if (!k2.Packages.empty()) again.Set("packages", ToOrderedJson(k2.Packages));
    if (k2.Native) again.Set("native", ToOrderedJson(*k2.Native));
    ASSERT_EQ(again.WriteConfig(), nullptr) << tc.what;
    EXPECT_EQ(ReadText(tmp / "kestro.json"), tc.want) << tc.what;
  }
}

TEST(KestroConfigDocumentForm, InitCreatesSortedFileWith0644NarrowedByTheUmask) {
  TempDir tmp;
  // Taking 077 away from 0644 leaves 0600, a result that neither ignoring the umask nor using the
  // common 022 would give. The umask belongs to the whole process, so the old value is kept to be
  // put back.
  mode_t old = ::umask(077);
  vCfg cfg;
  // No manifest exists yet, and that is not an error here, unlike in ReadKestroConfig. The path is
  // known from this call on, before anything has been written.
  ASSERT_EQ(cfg.SetKestroConfig(tmp.path()), nullptr);
  EXPECT_EQ(cfg.ConfigFilePath(), tmp / "kestro.json");
  // The members are set in an order that is not alphabetical, so the sorted text expected below
  // has to come from the writing.
  cfg.Set("name", "bp");
  cfg.Set("version", "0.1.0");
  cfg.Set("license", "MIT");
  cfg.Set("description", "");
  cfg.Set("author", "me & you");
  cfg.Set("repository", ToOrderedJson(Repository{"git", "https://g.example/r"}));
  // The result is held and checked after the umask is back, so a failed write does not leave 077
  // in force for later tests.
  Err e = cfg.WriteOrOverwriteConfig();
  ::umask(old);
  ASSERT_EQ(e, nullptr);
  EXPECT_EQ(ReadText(tmp / "kestro.json"),
            "{\n"
            "  \"author\": \"me \\u0026 you\",\n"
            "  \"description\": \"\",\n"
            "  \"license\": \"MIT\",\n"
            "  \"name\": \"bp\",\n"
            "  \"repository\": {\n"
            "    \"type\": \"git\",\n"
            "    \"url\": \"https://g.example/r\"\n"
            "  },\n"
            "  \"version\": \"0.1.0\"\n"
            "}");
  EXPECT_EQ(ModeOf(tmp / "kestro.json"), 0600u) << "0644 less the umask, as any tool makes a new file";
  KestroConfig k;
  ASSERT_TRUE(Took(cfg.ReadKestroConfig(tmp.path()), k));
  EXPECT_EQ(k.Licence, "") << "the record reads `licence`, not the `license` that init writes";
  EXPECT_EQ(k.Author, "me & you");
  ASSERT_TRUE(k.Repository.has_value());
  EXPECT_EQ(k.Repository->URL, "https://g.example/r");
}

TEST(KestroConfigRead, MembersMatchWithoutRegardToCase) {
  TempDir tmp;
  // Known names are spelled in mixed case at the top level and inside repository, packages and
  // native. The member `unknown` is passed over without an error. Version `2` of the first package
  // is accepted as it stands, since judging values is left to IsValid.
  WriteText(tmp / "kestro.json",
            R"({"Name":"bp","VERSION":"1.0.0","AUTHOR":"a","Licence":"MIT","Description":"d","unknown":5,
               "Repository":{"TYPE":"git","Url":"u"},
               "PACKAGES":[{"NAME":"x","Version":"2","Properties":{"Mixed":1}},{"PATH":"p"}],
               "Native":{"Type":"terraform","PATH":"./src"}})");
  vCfg cfg;
  KestroConfig k;
  ASSERT_TRUE(Took(cfg.ReadKestroConfig(tmp.path()), k));
  EXPECT_EQ(k.Name, "bp");
  EXPECT_EQ(k.Version, "1.0.0");
  EXPECT_EQ(k.Author, "a");
  EXPECT_EQ(k.Licence, "MIT");
  EXPECT_EQ(k.Description, "d");
  ASSERT_TRUE(k.Repository);
  EXPECT_EQ(k.Repository->Type, "git");
  EXPECT_EQ(k.Repository->URL, "u");
  // The size is asserted before the list is indexed, so a short list ends the test instead of
  // being read past its end.
  ASSERT_EQ(k.Packages.size(), 2u);
  EXPECT_EQ(k.Packages[0].Name, "x");
  EXPECT_EQ(k.Packages[0].Version, "2");
  ASSERT_TRUE(k.Packages[0].Properties);
  EXPECT_EQ((*k.Packages[0].Properties)["Mixed"], 1) << "property names keep their case";
  EXPECT_EQ(k.Packages[1].Path, "p");
  // An entry without properties gives an empty optional, which is not the same as an empty object.
  EXPECT_FALSE(k.Packages[1].Properties);
  ASSERT_TRUE(k.Native);
  EXPECT_EQ(k.Native->Type, "terraform");
  EXPECT_EQ(k.Native->Path, "./src");
}

TEST(KestroConfigRead, LenientTextsAndAbsentMembers) {
  TempDir tmp;
  // Scalars are turned into text: 12 becomes "12" and true becomes "1". A null member counts as
  // absent. The leniency ends at structured values: the table below expects an error when the name
  // is an object.
  WriteText(tmp / "kestro.json", R"({"name":12,"version":true,"native":null,"repository":null,"packages":null})");
  vCfg cfg;
  KestroConfig k;
  ASSERT_TRUE(Took(cfg.ReadKestroConfig(tmp.path()), k));
  EXPECT_EQ(k.Name, "12");
  EXPECT_EQ(k.Version, "1");
  EXPECT_FALSE(k.Native);
  EXPECT_FALSE(k.Repository);
  EXPECT_TRUE(k.Packages.empty());
}

// Syntax faults name the file, while faults in a member's type name the member. Several type
// faults are joined with `; `, packages before native even where the text has native first. In the
// nesting case three outer levels enclose 99 lists, 102 in all, which is over the limit of 100.
TEST(KestroConfigRead, ErrorTexts) {
  // A case fills either `prefix` or `exact`. The prefix serves the two failures that come from
  // opening or reading the path, where the rest of the message is not fixed here.
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file at all
    std::string prefix;
    std::string exact;  // when not empty, the whole text ({file}: the manifest's path)
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, "error reading kestro config file: open ", ""},
      {"not JSON", std::string("{name: bp"), "",
       "error reading kestro config file: {file}: While parsing config: invalid JSON at line 1, column 2: unexpected 'name'"},
      {"not an object", std::string("[1,2]"), "",
       "error reading kestro config file: {file}: While parsing config: the document must be a JSON object"},
      {"empty file", std::string(""), "", "error reading kestro config file: {file}: While parsing config: invalid JSON: the text ends too early"},
      {"nested too deeply", "{\"packages\":[{\"properties\":" + std::string(99, '[') + std::string(99, ']') + "}]}", "",
       "error reading kestro config file: {file}: While parsing config: invalid JSON: nested deeper than 100 levels"},
      {"a folder", std::string("folder"), "error reading kestro config file: read ", ""},
      {"name is an object", std::string(R"({"name":{"a":1}})"), "",
       "unmarshal kestro cfg: name: expected a text, got an object"},
      {"native is a text and a package is a number", std::string(R"({"native":"terraform","packages":[7]})"), "",
       "unmarshal kestro cfg: packages[0]: expected an object, got a number; native: expected an object, got a text"},
      {"properties is a list", std::string(R"({"packages":[{"name":"a","properties":[1]}]})"), "",
       "unmarshal kestro cfg: packages[0].properties: expected an object, got an array"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    TempDir tmp;
    // The text `folder` is a marker and is never written: it asks for a directory in the
    // manifest's place. An empty optional compares unequal to it and also fails the next test, so
    // in that case nothing is created.
    if (tc.file == "folder") {
      fs::create_directories(tmp / "kestro.json");
    } else if (tc.file) {
      WriteText(tmp / "kestro.json", *tc.file);
    }
    vCfg cfg;
    KestroConfig k;
    k.Name = "untouched";
    Err e = ErrOf(cfg.ReadKestroConfig(tmp.path()));
    ASSERT_NE(e, nullptr) << tc.what;
    if (!tc.exact.empty()) {
      std::string want = tc.exact;
      // The temporary path exists only at run time, so the six characters of `{file}` are swapped
      // for it here. Texts without the mark are compared as they are.
      if (size_t at = want.find("{file}"); at != std::string::npos) {
        want.replace(at, 6, tmp / "kestro.json");
      }
      EXPECT_EQ(e->Error(), want) << tc.what;
    } else {
      EXPECT_EQ(e->Error().rfind(tc.prefix, 0), 0u) << tc.what << ": " << e->Error();
    }
    // Whether or not the read succeeded, the store holds the manifest document.
    EXPECT_EQ(cfg.ConfigFilePath(), tmp / "kestro.json") << tc.what;
  }
}

TEST(KestroConfigRead, SiblingFilesOfOtherFormatsAreNotTheManifest) {
  TempDir tmp;
  // The folder holds a readable YAML file with the same base name. The read must fail all the same
  // rather than fall back to it, and must leave it unchanged.
  WriteText(tmp / "kestro.yaml", "name: bp\n");
  vCfg cfg;
  KestroConfig k;
  Err e = ErrOf(cfg.ReadKestroConfig(tmp.path()));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ReadText(tmp / "kestro.yaml"), "name: bp\n");
}

TEST(KestroConfigRead, RawNumbersStayOpaqueToCallers) {
  json doc;
  // Raw form is used where a double would not give the same text back: 1e3 would be printed as
  // 1000.0, and the 23-digit integer fits no 64-bit type. 1.5 survives as a double and stays an
  // ordinary number.
  ASSERT_TRUE(Took(ParseJSONKeepingNumbers(R"({"a":1e3,"b":1.5,"c":12345678901234567890123,"d":-0.0})"), doc));
  EXPECT_TRUE(IsRawNumber(doc["a"]));
  EXPECT_EQ(RawNumberText(doc["a"]), "1e3");
  EXPECT_TRUE(doc["b"].is_number_float()) << "a number a double reproduces stays a number";
  EXPECT_TRUE(IsRawNumber(doc["c"]));
  std::string out;
  ASSERT_TRUE(Took(DumpJSON(doc, -1), out));
  EXPECT_EQ(out, R"({"a":1e3,"b":1.5,"c":12345678901234567890123,"d":-0.0})");
  // None of these brackets is closed. The parser has to return an error for them, not run out of
  // stack on the way down.
  std::string deep(20000, '[');
  EXPECT_FALSE(ParseJSONKeepingNumbers(deep));
  // The common nesting limit: 100 levels read, 101 do not.
  EXPECT_TRUE(ParseJSONKeepingNumbers(std::string(100, '[') + std::string(100, ']')));
  EXPECT_FALSE(ParseJSONKeepingNumbers(std::string(101, '[') + std::string(101, ']')));
}
