// The log file: record layout, rotation, switching off.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "logger/logger.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;
using namespace kestro;

namespace {

// Points HOME at a private folder for each test, because the logger keeps its files in `.kestro`
// below it. The log of whoever runs the tests is left alone, and each test starts with no log
// file, which means with logging off.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side apart. Ids are reused, so
    // a leftover folder of the same name is cleared first.
    home = fs::temp_directory_path() / ("kestro-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
    // Copied into a string at once, because the setenv below may invalidate the pointer that
    // getenv returned.
    old = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old.c_str(), 1);
    fs::remove_all(home);
  }
  fs::path dir() const { return home / ".kestro"; }
  fs::path log() const { return dir() / "kestro-cli.log"; }
  // One element per record, without its newline. A missing log file gives an empty list.
  std::vector<std::string> Lines() const {
    std::ifstream f(log());
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  // Picks files by prefix, which the live `kestro-cli.log` does not share. The iterator throws
  // when the folder is missing, so call this only after the logger has made it. The order of the
  // results is unspecified.
  std::vector<fs::path> Rotated() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir())) {
      if (e.path().filename().string().rfind("kestro-cli-by-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }
  fs::path home;
  std::string old;
};

}  // namespace

TEST(LogFormat, InfoKeysInOrderAndFieldsSorted) {
  // The json library reads a list of pairs that each start with a string as an object, and `{"a",
  // "b"}` as an array. The keys are given out of order to show that they are sorted between
  // `level` and `time`.
  nlohmann::json fields = {{"zeta", 1}, {"port", ":8989"}, {"args", {"a", "b"}}};
  EXPECT_EQ(
      logger::FormatInfo("set port for callback", fields, "2026-01-02T03:04:05Z"),
      R"({"level":"info","args":["a","b"],"port":":8989","zeta":1,"time":"2026-01-02T03:04:05Z","message":"set port for callback"})"
      "\n");
  // An empty message and null fields leave no key behind, not even an empty one.
  EXPECT_EQ(logger::FormatInfo("", nullptr, "T"), "{\"level\":\"info\",\"time\":\"T\"}\n");
}

TEST(LogFormat, ErrorKeysInOrder) {
  EXPECT_EQ(
      logger::FormatError("GetEnvironmentConfig", model::New("boom"), nullptr, "main.cpp", "main", "T"),
      R"({"level":"error","action":"GetEnvironmentConfig","filename":"main.cpp","function":"main","error":"boom","time":"T"})"
      "\n");
  // A null error drops the `error` key. Extra fields come after `function` and before `time`.
  EXPECT_EQ(logger::FormatError("x", nullptr, {{"b", true}}, "f.cpp", "g", "T"),
            R"({"level":"error","action":"x","filename":"f.cpp","function":"g","b":true,"time":"T"})"
            "\n");
}

TEST(LogFormat, FunctionNameWithoutQualification) {
  // The return type, the qualifiers and the parameter list all have to go, and the `::` or spaces
  // inside the parameters must not be taken for part of the name.
  EXPECT_EQ(logger::ShortFunctionName("void kestro::commands::command::trackEvent(const string&)"), "trackEvent");
  EXPECT_EQ(logger::ShortFunctionName("int main(int, char**)"), "main");
  // A lambda is named after the function it stands in.
  EXPECT_EQ(logger::ShortFunctionName("kestro::commands::{anonymous}::versionCmd::SetUp()::<lambda(int)>"), "SetUp");
}

TEST_F(LogTest, NoLogFileDropsRecordsButMakesTheFolder) {
  // The presence of the log file is the switch for logging, so a record must not create the file
  // by itself.
  logger::Info("dropped");
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(LogTest, ErrorRecordNamesItsCaller) {
  ASSERT_EQ(logger::CreateKestroLogFileIfNotExist(), nullptr);
  logger::Error("Action", model::New("cause"));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["filename"], "logger_test.cpp");
  // The test macro puts this code in a method called TestBody, so that is the caller's name once
  // the class is stripped off.
  EXPECT_EQ(j["function"], "TestBody");
  EXPECT_EQ(j["error"], "cause");
  EXPECT_TRUE(std::string(j["time"]).find('T') != std::string::npos);
}

TEST_F(LogTest, RotatesOnlyPastTheThreshold) {
  ASSERT_EQ(logger::CreateKestroLogFileIfNotExist(), nullptr);
  // Resizing pads the file with zero bytes, which reaches the limit without writing that much
  // text. A size equal to the threshold must not rotate yet.
  fs::resize_file(log(), logger::kRotateThreshold);
  logger::Info("still here");
  EXPECT_TRUE(Rotated().empty());
  auto size = fs::file_size(log());
  EXPECT_GT(size, logger::kRotateThreshold);
  // The 200 bytes leave room for the one short record just added.
  EXPECT_LT(size, logger::kRotateThreshold + 200);

  // One byte over the limit. The size is checked before the record is written, so the old file is
  // moved away unchanged and `fresh` becomes the first line of a new one.
  fs::resize_file(log(), logger::kRotateThreshold + 1);
  logger::Info("fresh");
  auto rotated = Rotated();
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(fs::file_size(rotated[0]), logger::kRotateThreshold + 1);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"message\":\"fresh\""), std::string::npos);
  // kestro-cli-by-YYYY-MM-DDTHH.MM.SS.log
  std::string name = rotated[0].filename().string();
  // The time in the name varies, so its length is compared with that of a sample name.
  EXPECT_EQ(name.size(), std::string("kestro-cli-by-2026-12-16T05.20.59.log").size()) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".log");
}

TEST_F(LogTest, DisableMovesTheFileAsideAndStopsLogging) {
  logger::DisableLogger();  // nothing to do without a log file
  EXPECT_TRUE(Rotated().empty());
  ASSERT_EQ(logger::CreateKestroLogFileIfNotExist(), nullptr);
  logger::Info("before");
  logger::DisableLogger();
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_EQ(Rotated().size(), 1u);
  // With the file moved away the logger is off, and this record must not bring the file back.
  logger::Info("after");
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(LogTest, FolderAndLogAreTheOwnersAlone) {
  // Under 022 a plain creation would give 0755 and 0644, so the owner-only modes expected below
  // have to be set by the logger itself.
  mode_t old = ::umask(022);
  ASSERT_EQ(logger::CreateKestroLogFileIfNotExist(), nullptr);
  logger::Info("with a db_password property, say");
  ::umask(old);
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(log()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A log an earlier version left readable by everyone is narrowed by the
  // next record; the rotated file keeps the narrowed mode.
  fs::permissions(log(), static_cast<fs::perms>(0644));
  logger::Info("next");
  EXPECT_EQ(fs::status(log()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::resize_file(log(), logger::kRotateThreshold + 1);
  logger::Info("fresh");
  ASSERT_EQ(Rotated().size(), 1u);
  EXPECT_EQ(fs::status(Rotated()[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(log()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LogTest, MovingAsideNeverReplacesAnEarlierRotatedFile) {
  // A rotation and a `logger disable` in the same second both want the name
  // of that second; the second one gets a number instead of replacing the
  // first. Tried again in the rare case the second changed in between.
  ASSERT_EQ(logger::CreateKestroLogFileIfNotExist(), nullptr);
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (const auto& p : Rotated()) fs::remove(p);
    // The log is written directly because the previous attempt moved it away, and DisableLogger
    // does nothing without one.
    std::ofstream(log()) << std::string(100, 'x') << "\n";
    const std::string second = platform::NowForFileName();
    // Takes the name the logger is about to want, so the clash happens by design and not by
    // chance.
    const fs::path earlier = dir() / ("kestro-cli-by-" + second + ".log");
    std::ofstream(earlier) << "two MiB of history\n";
    logger::DisableLogger();
    // The same second before and after the call proves that the move fell within it. Otherwise it
    // may have used another name and the attempt shows nothing, so it is repeated.
    if (platform::NowForFileName() != second) continue;
    EXPECT_FALSE(fs::exists(log()));
    std::ifstream f(earlier);
    std::string kept;
    std::getline(f, kept);
    EXPECT_EQ(kept, "two MiB of history");
    EXPECT_TRUE(fs::exists(dir() / ("kestro-cli-by-" + second + "-1.log")));
    EXPECT_EQ(Rotated().size(), 2u);
    return;
  }
  GTEST_SKIP() << "the clock's second changed during every attempt";
}

TEST_F(LogTest, ARecordWrittenInPiecesIsTheRecordOfItsDocument) {
  // A whole answer is logged as it is made, piece by piece, never built
  // whole: the line is the one its document form gives, and nothing of it
  // is written while logging is off.
  nlohmann::json value = nlohmann::json::array();
  // The two-byte character and the escaped quotes recur throughout, so cuts at fixed byte counts
  // can fall inside either; the pieces must be joined without being examined one by one.
  for (int i = 0; i < 5000; ++i) value.push_back({{"id", "e" + std::to_string(i)}, {"name", "caf\xC3\xA9 \"x\""}});
  const std::string text = value.dump();
  // Counts how often the logger asks for the text. It has to stay 0 while logging is off, so that
  // no answer is built for nothing.
  int asked = 0;
  auto append = [&](std::string& out, const std::function<void(std::string&)>& flush) {
    ++asked;
    for (size_t at = 0; at < text.size(); at += 1000) {
      out += text.substr(at, 1000);
      flush(out);
    }
  };
  logger::InfoJSON("GetEnvironments backend response", "response", append);
  EXPECT_EQ(asked, 0);
  ASSERT_EQ(logger::CreateKestroLogFileIfNotExist(), nullptr);
  // A fixed time lets the line be compared with the output of FormatInfo. The clock is taken away
  // again before the assertions, which may leave the test early.
  logger::SetClock([] { return std::string("2026-01-02T03:04:05Z"); });
  logger::InfoJSON("GetEnvironments backend response", "response", append);
  // This writer never calls flush, so what it leaves in the buffer must still reach the line.
  logger::InfoJSON("", "response", [](std::string& out, const std::function<void(std::string&)>&) { out += "{}"; });
  logger::SetClock(nullptr);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Reading by lines drops the newline that FormatInfo ends with, so it is added back for the
  // comparison.
  EXPECT_EQ(lines[0] + "\n",
            logger::FormatInfo("GetEnvironments backend response", {{"response", value}}, "2026-01-02T03:04:05Z"));
  EXPECT_EQ(lines[1], R"({"level":"info","response":{},"time":"2026-01-02T03:04:05Z"})");
}
