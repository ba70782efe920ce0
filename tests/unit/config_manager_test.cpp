// The settings store: documents, round trips, lenient decoding, atomic writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "config_manager/config_manager.hpp"
#include "config_manager/document.hpp"
#include "result_assert.hpp"

using kestro::ErrOf;
using kestro::testing::Took;

namespace fs = std::filesystem;
using kestro::config_manager::EnvConfig;
using kestro::config_manager::vCfg;
using nlohmann::json;

namespace {

// Tests the settings store on real files, and the YAML reader and writer beneath it on strings in
// memory. The SettingsTest cases put raw text into environment.yaml under a temporary HOME, let a
// vCfg read or change it, then compare the decoded EnvConfig, the error text or the bytes of the
// file. The Document cases centre on round trips through EmitYAML and ParseYAMLDocument. HOME
// belongs to the whole process, so the fixture sets it before a store is used and puts it back
// afterwards.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened reads as "", so comparing with an empty text would not show that
  // it is missing.
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// Each test gets a home folder of its own with the settings folder in it.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs apart. Remains of an earlier run with
    // the same id are removed first, and the settings file itself is not created.
    home = fs::temp_directory_path() / ("kestro-cfg-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home / ".kestro");
    // Copied before setenv, which may make the pointer from getenv invalid. An unset HOME is kept
    // as empty text, since a string cannot be built from a null pointer.
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", oldHome.c_str(), 1);
    fs::remove_all(home);
  }
  fs::path settings() const { return home / ".kestro" / "environment.yaml"; }

  fs::path home;
  std::string oldHome;
};

}  // namespace

TEST_F(SettingsTest, FirstReadCreatesEmptyOwnerOnlyFile) {
  vCfg cfg;
  EnvConfig env;
  ASSERT_TRUE(Took(cfg.ReadEnvConfig(), env));
  EXPECT_EQ(ReadFile(settings()), "{}\n");
  struct stat st;
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(env.Token, "");
  EXPECT_FALSE(env.Telemetry);
  EXPECT_FALSE(env.Log);
  EXPECT_EQ(env.StatusInterval, 0);
}

TEST_F(SettingsTest, KeysAreCaseInsensitiveAndValuesLenient) {
  // Quoted "true" and "3000" must become a bool and a number, 1 must become true, and the number
  // 9090 a text.
  WriteFile(settings(),
            "Token: Bearer abc.def\nTELEMETRY: \"true\"\nStatusInterval: \"3000\"\nlog: 1\nport: 9090\n"
            "userid: u-1\n");
  vCfg cfg;
  EnvConfig env;
  ASSERT_TRUE(Took(cfg.ReadEnvConfig(), env));
  EXPECT_EQ(env.Token, "Bearer abc.def");
  EXPECT_TRUE(env.Telemetry);
  EXPECT_TRUE(env.Log);
  EXPECT_EQ(env.StatusInterval, 3000);
  EXPECT_EQ(env.Port, "9090");
  EXPECT_EQ(env.UserID, "u-1");
}

TEST_F(SettingsTest, SwitchKeepsEveryOtherKeySortedAndLowerCase) {
  WriteFile(settings(),
            "token: Bearer x.y.z\nuserid: u1\nport: \"9090\"\nStatusInterval: 2500\nextra: keep me\n"
            "Nested: {InnerKey: 1, list: [{DeepKey: x}]}\n");
  vCfg cfg;
  ASSERT_EQ(kestro::config_manager::UpdateEnvSettings(cfg, {{"telemetry", true}}), nullptr);
  // Lower case at every level, as the keys are read.
  EXPECT_EQ(ReadFile(settings()),
            "extra: keep me\nnested:\n    innerkey: 1\n    list:\n        - deepkey: x\nport: \"9090\"\n"
            "statusinterval: 2500\ntelemetry: true\ntoken: Bearer x.y.z\nuserid: u1\n");
  EnvConfig env;
  ASSERT_TRUE(Took(cfg.ReadEnvConfig(), env));
  EXPECT_TRUE(env.Telemetry);
  EXPECT_EQ(env.Port, "9090");
  EXPECT_EQ(env.StatusInterval, 2500);
}

TEST_F(SettingsTest, ReadFailuresCarryTheirContext) {
  struct Case {
    std::string text;
    std::string prefix;
    std::string contains;
  };
  const std::string deepFlow = "x: " + std::string(101, '[') + std::string(101, ']') + "\n";
  std::string deepBlock = "x:\n";
  for (int i = 0; i < 101; ++i) deepBlock += std::string(2 * i + 2, ' ') + "- k" + std::to_string(i) + ":\n";
  for (const Case& c : std::vector<Case>{
           {"telemetry: [unclosed\n", "error reading env config file: ", "yaml"},
           {"- a\n- b\n",
            "error reading env config file: ", "the document must be a mapping of keys to values, got a list"},
           // Aliases that lead back into themselves, directly or through another.
           {"x: &a [*a]\n", "error reading env config file: ", "an alias refers to a node that contains it"},
           {"x: &a {k: [1, {v: *a}]}\n",
            "error reading env config file: ", "an alias refers to a node that contains it"},
           {deepFlow, "error reading env config file: ", "nested deeper than 100 levels"},
           {deepBlock, "error reading env config file: ", "nested deeper than 100 levels"},
           // Texts for the user, not for the library's author.
           {"telemetry: maybe\n", "unmarshal env cfg: ", "telemetry: expected true or false, got \"maybe\""},
           {"telemetry: [1]\n", "unmarshal env cfg: ", "telemetry: expected true or false, got a list"},
           {"statusinterval: soon\n", "unmarshal env cfg: ", "statusinterval: expected a whole number, got \"soon\""},
           {"statusinterval: .nan\n", "unmarshal env cfg: ", "statusinterval: expected a whole number, got nan"},
           {"token: {a: 1}\nlog: [x]\n",
            "unmarshal env cfg: ", "token: expected a text, got a mapping; log: expected true or false, got a list"},
       }) {
    WriteFile(settings(), c.text);
    vCfg cfg;
    EnvConfig env;
    kestro::Err e = ErrOf(cfg.ReadEnvConfig());
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->Error().rfind(c.prefix, 0), 0u) << e->Error();
    EXPECT_NE(e->Error().find(c.contains), std::string::npos) << e->Error();
    // A broken file is never overwritten by a switch.
    kestro::Err w = kestro::config_manager::UpdateEnvSettings(cfg, {{"log", true}});
    if (c.prefix == "error reading env config file: ") {
      EXPECT_NE(kestro::model::As<kestro::config_manager::SettingsNotPreparedError>(w), nullptr)
          << kestro::model::Text(w);
      EXPECT_EQ(ReadFile(settings()), c.text);
    }
    (void)w;
  }
}

TEST_F(SettingsTest, NestingUpToTheLimitStillReads) {
  // 100 levels: the top-level mapping and 99 lists inside one another.
  WriteFile(settings(), "x: " + std::string(99, '[') + std::string(99, ']') + "\ntelemetry: true\n");
  vCfg cfg;
  EnvConfig env;
  ASSERT_TRUE(Took(cfg.ReadEnvConfig(), env));
  EXPECT_TRUE(env.Telemetry);
}

TEST_F(SettingsTest, ReadErrorsOfAnyKindSurface) {
  // A folder opens but cannot be read: the error says so instead of reading
  // as an empty file.
  fs::create_directories(settings());
  vCfg cfg;
  EnvConfig env;
  kestro::Err e = ErrOf(cfg.ReadEnvConfig());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "error reading env config file: read " + settings().string() + ": is a directory");
  fs::remove(settings());
  // A file past the size limit is refused without being held in memory.
  {
    std::ofstream f(settings(), std::ios::binary);
    f << "notes: ";
    f.seekp(static_cast<std::streamoff>(kestro::config_manager::kMaxDocumentBytes));
    f << "x\n";
  }
  e = ErrOf(cfg.ReadEnvConfig());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(),
            "error reading env config file: read " + settings().string() + ": the file is larger than 16 MiB");
}

TEST_F(SettingsTest, FailedWriteLeavesOldFileByteForByte) {
  const std::string before = "token: Bearer keep.me\nlog: true\n";
  WriteFile(settings(), before);
  vCfg cfg;
  ASSERT_EQ(cfg.SetEnvConfig(), nullptr);
  cfg.Set("telemetry", true);
  // A folder that refuses new files makes the temporary file fail.
  fs::permissions(home / ".kestro", fs::perms::owner_read | fs::perms::owner_exec);
  // Root is not bound by the permission bits, so the write may succeed there; a failure is
  // demanded from other users alone.
  bool root = ::geteuid() == 0;
  kestro::Err e = cfg.WriteOrOverwriteConfig();
  // Given back at once, as TearDown could not delete the contents of a folder without write
  // permission.
  fs::permissions(home / ".kestro", fs::perms::owner_all);
  if (!root) {
    EXPECT_NE(e, nullptr);
  }
  if (e) {
    EXPECT_EQ(ReadFile(settings()), before);
  }
  // No temporary file is left behind either way.
  for (const auto& entry : fs::directory_iterator(home / ".kestro")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
  }
}

TEST_F(SettingsTest, NumbersBeyondRangeReadAsTheLargestOrSmallest) {
  // Every command reads the file at start-up: a number too large for the
  // record once failed them all, logout included.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string value;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{"1e999", kMax},
                                         {"-1e999", kMin},
                                         {"18446744073709551616", kMax},
                                         {"99999999999999999999999", kMax},
                                         {"9223372036854775808", kMax},
                                         {"-9223372036854775809", kMin},
                                         {"\"99999999999999999999\"", kMax},
                                         {"\"-99999999999999999999\"", kMin},
                                         {"\"0x1ffffffffffffffff\"", kMax},
                                         {"9223372036854775807", kMax},
                                         {"2500.9", 2500}}) {
    WriteFile(settings(), "statusinterval: " + c.value + "\ntelemetry: true\n");
    vCfg cfg;
    EnvConfig env;
    ASSERT_TRUE(Took(cfg.ReadEnvConfig(), env)) << c.value;
    EXPECT_EQ(env.StatusInterval, c.want) << c.value;
    EXPECT_TRUE(env.Telemetry) << c.value;
  }
  // A whole number past the signed range is kept as written where a text is wanted.
  WriteFile(settings(), "port: 9223372036854775808\n");
  vCfg cfg;
  EnvConfig env;
  ASSERT_TRUE(Took(cfg.ReadEnvConfig(), env));
  EXPECT_EQ(env.Port, "9223372036854775808");
}

TEST_F(SettingsTest, StatusIntervalFloor) {
  struct Case {
    int64_t ms;
    int64_t want;
  };
  // 1500 ms is the floor: 1500 itself stays, 1000 is raised to it, and so is 0, which is what a
  // new settings file gives.
  for (Case c : {Case{3000, 3000}, Case{1500, 1500}, Case{1000, 1500}, Case{0, 1500}, Case{-5, 1500}}) {
    EnvConfig e;
    e.StatusInterval = c.ms;
    EXPECT_EQ(e.GetStatusIntervalDuration().count(), c.want) << c.ms;
  }
}

TEST_F(SettingsTest, SetConfigRecordsThePath) {
  vCfg cfg;
  cfg.SetConfig("environment", "yaml", "/some/dir");
  EXPECT_EQ(cfg.ConfigFilePath(), "/some/dir/environment.yaml");
  vCfg other;
  other.SetConfig("", "yaml", "/x");
  EXPECT_EQ(other.ConfigFilePath(), "/x/.yaml");
}

TEST_F(SettingsTest, PropertyFilesReadAsYamlWithLowerCaseKeysAtEveryLevel) {
  vCfg cfg;
  EnvConfig env;
  ASSERT_TRUE(Took(cfg.ReadEnvConfig(), env));
  fs::path props = home / "props.json";
  WriteFile(props, R"({"Region": "eu", "Nested": {"InnerKey": 1}, "list": [1, "two"]})");
  // The store now turns to another file. JSON like this is also YAML in flow style, so the same
  // reader takes it.
  cfg.SetConfigFile(props.string());
  ASSERT_EQ(cfg.ReadConfig(), nullptr);
  json all = cfg.AllSettings();
  EXPECT_EQ(all["region"], "eu");
  EXPECT_EQ(all["nested"]["innerkey"], 1);
  EXPECT_EQ(all["list"], json::parse(R"([1, "two"])"));
  // A dot steps into a nested mapping, and case is ignored along the whole path.
  EXPECT_TRUE(cfg.IsSet("NESTED.innerKey"));
  EXPECT_FALSE(cfg.IsSet("nested.missing"));
}

TEST(Document, YamlScalarsResolveLikeAYamlReader) {
  json doc;
  ASSERT_TRUE(Took(kestro::config_manager::ParseYAMLDocument(
                       "a: true\nb: 'true'\nc: 12\nd: \"12\"\ne: 1.5\nf: ~\ng: hello world\nh: 0x1F\n"
                       "i: 99999999999999999999\nj: -7\n"),
                   doc));
  EXPECT_EQ(doc["a"], true);
  EXPECT_EQ(doc["b"], "true");
  EXPECT_EQ(doc["c"], 12);
  EXPECT_EQ(doc["d"], "12");
  EXPECT_EQ(doc["e"], 1.5);
  EXPECT_TRUE(doc["f"].is_null());
  EXPECT_EQ(doc["g"], "hello world");
  EXPECT_EQ(doc["h"], 31);
  EXPECT_TRUE(doc["i"].is_number());
  EXPECT_EQ(doc["j"], -7);
}

TEST(Document, TextsThatAreNoPlainYamlStillReadBack) {
  // Bytes that are no UTF-8 are written as U+FFFD (raw, "\xFE\xFF" at the
  // start of the file would make it read as UTF-16); line breaks other than
  // "\n", C1 controls and a byte order mark are escaped; other Unicode stays
  // plain.
  json doc = {{"\xFE\xFF\xFF\xFF"
               "e",
               "ok"},
              {"bom",
               "\xEF\xBB\xBF"
               "x"},
              {"nel",
               "a\xC2\x85"
               "b"},
              {"ls", "x\xE2\x80\xA8y"},
              {"c1",
               "\xC2\x9B"
               "1m"},
              {"plain", "caf\xC3\xA9"},
              {"latin1", "caf\xE9"}};
  std::string y = kestro::config_manager::EmitYAML(doc);
  EXPECT_NE(y.find("plain: caf\xC3\xA9\n"), std::string::npos) << y;
  EXPECT_NE(y.find("bom: \"\\uFEFFx\"\n"), std::string::npos) << y;
  json back;
  ASSERT_TRUE(Took(kestro::config_manager::ParseYAMLDocument(y), back)) << y;
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(back[fffd + fffd + fffd + fffd + "e"], "ok");
  EXPECT_EQ(back["latin1"], "caf" + fffd);
  for (const char* k : {"bom", "nel", "ls", "c1", "plain"}) EXPECT_EQ(back[k], doc[k]) << k;
  EXPECT_EQ(kestro::config_manager::EmitYAML(back), y);
}

TEST(Document, KeysBeyondTheImplicitKeyLimitReadBack) {
  // Found by the fuzzer: 290 bytes of DEL written as escapes made a key of
  // over 1,024 characters, which a YAML reader refuses on the value's line.
  const std::string longKey(300, '\x7F'), plainKey(1500, 'k');
  // The long keys stand before a plain value, before a mapping and inside a list. A DEL takes at
  // least 4 characters as \x7F, so 300 of them make 1,200; plainKey is over the limit without
  // escapes.
  json doc = {{longKey, "v"}, {plainKey, {{"nested", 1}}}, {"list", {{{longKey, true}}}}};
  std::string y = kestro::config_manager::EmitYAML(doc);
  json back;
  ASSERT_TRUE(Took(kestro::config_manager::ParseYAMLDocument(y), back)) << y;
  EXPECT_EQ(back, doc);
}

TEST(Document, HugeScalarsResolveWithoutExhaustingTheStack) {
  // Tens of thousands of digits once overflowed the stack of the number
  // recogniser; they read as numbers and write back as they came.
  const std::string digits(100000, '7');
  json doc;
  ASSERT_TRUE(Took(kestro::config_manager::ParseYAMLDocument("i: " + digits + "\nf: 1." + digits + "e5\nh: 0x" +
                                                             std::string(100000, 'f') + "\ns: \"" + digits + "\"\n"),
                   doc));
  EXPECT_TRUE(doc["i"].is_number());
  EXPECT_TRUE(doc["f"].is_number());
  EXPECT_TRUE(doc["h"].is_number());
  EXPECT_EQ(doc["s"], digits);
  json back;
  ASSERT_TRUE(Took(kestro::config_manager::ParseYAMLDocument(kestro::config_manager::EmitYAML(doc)), back));
  EXPECT_EQ(back["s"], digits);
}

TEST(Document, TextsThatWouldReadAsAnotherTypeAreQuoted) {
  json doc = {{"t", "true"}, {"n", "123"},         {"e", ""},  {"y", "yes"}, {"s", "plain text"}, {"c", "a: b"},
              {"h", "#x"},   {"nl", "two\nlines"}, {"f", 1.5}, {"b", false}};
  std::string y = kestro::config_manager::EmitYAML(doc);
  // Keys are texts too: "n" and "y" read as booleans to older YAML readers.
  EXPECT_EQ(y,
            "b: false\nc: \"a: b\"\ne: \"\"\nf: 1.5\nh: \"#x\"\n\"n\": \"123\"\nnl: \"two\\nlines\"\ns: plain text\n"
            "t: \"true\"\n\"y\": \"yes\"\n");
  // And the text reads back to the same values.
  json back;
  ASSERT_TRUE(Took(kestro::config_manager::ParseYAMLDocument(y), back));
  EXPECT_EQ(back, doc);
}

TEST(Document, NestedValuesRoundTrip) {
  // An empty list or mapping has no block form in YAML and must be written as [] or {}, here also
  // as an item of another list.
  json doc = json::parse(R"({"m": {"z": 1, "a": [1, {"k": "v", "j": [true]}, []], "e": {}}, "top": "x"})");
  std::string y = kestro::config_manager::EmitYAML(doc);
  json back;
  ASSERT_TRUE(Took(kestro::config_manager::ParseYAMLDocument(y), back)) << y;
  EXPECT_EQ(back, doc) << y;
}

TEST(Document, AliasBombIsRefused) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // Each line is a list of ten aliases to the line before: a holds 10 texts, b stands for 100, and
  // k, the eleventh, for 10^11. The input is only about 500 bytes long, so the reader has to limit
  // what the aliases expand to, not the length of the text.
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  json doc;
  kestro::Err e = ErrOf(kestro::config_manager::ParseYAMLDocument(bomb));
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Error().find("too large"), std::string::npos);
}

// The function works on finished JSON text, not on values. The escapes stand for the same
// characters, so a JSON parser still reads "<b> &" from the result.
TEST(Document, HtmlCharactersAreEscapedInJson) {
  // Only "<", ">" and "&": the line and paragraph separators stay UTF-8.
  EXPECT_EQ(kestro::config_manager::EscapeHTMLInJSON("{\"a\": \"<b> & \xE2\x80\xA8\xE2\x80\xA9\"}"),
            "{\"a\": \"\\u003cb\\u003e \\u0026 \xE2\x80\xA8\xE2\x80\xA9\"}");
}
