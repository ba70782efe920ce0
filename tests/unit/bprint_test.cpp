/*
 * Checks the text that the blueprint commands and the progress indicator produce, comparing mostly
 * whole strings so that spacing and trailing blanks count. The name, version and table tests call
 * functions that take a value and return a result. The error and progress tests write through a
 * `Streams` fixture, whose flag chooses terminal or plain behaviour, and read the captured output
 * back. A `Progress` must get its final message before it stops, since stopping is what prints it.
 */
#include "commands/bprint/bprint.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/cleanup.hpp"
#include "step_clock.hpp"
#include "term/progress.hpp"
#include "util/table.hpp"

using namespace std::chrono_literals;
namespace bprintcmd = kestro::commands::bprintcmd;
namespace bm = kestro::backend_model;

namespace {

// The string streams are declared before `io` because members are built in declaration order and
// `io` is constructed from them. Error output has its own stream, so text sent there does not show
// up in `Out()`.
struct Streams {
  std::istringstream in;
  std::ostringstream out, err;
  kestro::term::IO io;
  explicit Streams(bool tty) : io(in, out, err, tty, tty, tty) {}
  // Copies the text while holding the output mutex, since tests call this while a `Progress` is
  // still live and may be drawing.
  std::string Out() {
    std::lock_guard<std::recursive_mutex> lk(io.OutMutex());
    return out.str();
  }
};

TEST(BPrintNames, KebabCase) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"My Project (2)", "my-project-2"},
      {"already-kebab", "already-kebab"},
      {"__Lead__and trail__", "lead-and-trail"},
      {"CamelCase42", "camelcase42"},
      {"a...b", "a-b"},
      {"Ünïcode Náme", "n-code-n-me"},
      {"---", ""},
      {"", ""},
  };
  // Each run of bytes other than ASCII letters and digits becomes one hyphen, and hyphens at the
  // ends are dropped. In "Ünïcode Náme" the two bytes of "ï" give a single hyphen, while the
  // leading "Ü" disappears.
  for (const auto& c : cases) EXPECT_EQ(bprintcmd::toKebabCase(c.in), c.want) << c.in;
}

TEST(BPrintNames, ProjectNameNormalize) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"My App", "my_app"},
      {"a/b.c", "abc"},
      {"..\\..//etc", "etc"},
      {"x:y [z] {w} (v)", "xy_z_w_v"},
      {"keep+these$^|~=<>", "keep+these$^|~=<>"},  // symbols are no punctuation
      {"mixed_CASE-name", "mixedcasename"},
      {"\xC2\xA1Hola\xC2\xBF \xC2\xAB"
       "dos\xC2\xBB",
       "hola_dos"},  // ¡ ¿ « » (Latin-1)
      {"a\xE2\x80\x94"
       "b\xE2\x80\xA6"
       "c\xE2\x80\x9Cq\xE2\x80\x9D",
       "abcq"},  // — … “ ” (General Punctuation)
      {"\xC3\x9C"
       "BER \xC3\x89T\xC3\x89",
       "\xC3\xBC"
       "ber_\xC3\xA9t\xC3\xA9"},  // ÜBER ÉTÉ -> über_été
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},  // ΣΟΦΙΑ -> σοφια
      {"bad\xFFz", "bad\xFFz"},  // a stray byte is kept as it is
  };
  // Spaces become underscores and punctuation is removed, including underscores already in the
  // input: "mixed_CASE-name" gives "mixedcasename". Lowercasing reaches past ASCII.
  for (const auto& c : cases) EXPECT_EQ(bprintcmd::projectNameNormalize(c.in), c.want) << c.in;
}

TEST(BPrintNames, IsValidVersion) {
  for (const char* ok : {"1.0.0", "0.0.0", "10.20.30", "1.0.0-beta", "2.3.4+build7", "1.0.0-rc-1+b-2"}) {
    EXPECT_TRUE(bprintcmd::isValidVersion(ok)) << ok;
  }
  // The suffix rule is narrower than Semantic Versioning: dots are refused, so "1.0.0-rc.1" fails
  // where "1.0.0-rc-1" passes. A suffix may not be empty, and a second "+" is refused.
  for (const char* bad : {"01.0.0", "1.0", "1.00.0", "1.0.0-rc.1", "1.0.0+b.1", "v1.0.0", "1.0.0 ", "", "1.0.0-",
                          "1.0.0+", "1.0.0+a-b+c", "1.0.00"}) {
    EXPECT_FALSE(bprintcmd::isValidVersion(bad)) << bad;
  }
  // A matcher that recurses for each character, as some `std::regex` implementations do, can run
  // out of stack on a suffix this long.
  EXPECT_TRUE(bprintcmd::isValidVersion("1.0.0+" + std::string(200000, 'b')));
}

TEST(BPrintTables, SearchTableWidthsFromLongestValuesPlusThree) {
  bm::PostPackageSearchResponse r;
  // Differs from `Total` on purpose: the expected "total 2" would become "total 9" if the header
  // took the other field.
  r.Results = 2;
  r.Total = 9;
  r.Packages = {{"postgres", "1.2.0", "https://x/p", "2024-01-02", "", 7},
                {"pgadmin", "10.0.1", "https://x/pgadmin", "2024-11-12", "", 1234}};
  // The longest version, "10.0.1", has 6 characters, so its column is 9 wide and "1.2.0" gets 4
  // blanks. The last column is padded too.
  EXPECT_EQ(bprintcmd::formatPackageSearchResult(r),
            "total 2\n"
            "1.2.0    postgres   7      2024-01-02   https://x/p         \n"
            "10.0.1   pgadmin    1234   2024-11-12   https://x/pgadmin   \n"
            "\n");
}

TEST(BPrintTables, VersionsTableAndEmptyList) {
  bm::GetPackageVersionsResponse r;
  r.Versions = {{"1.0.0", 3, "2024-01-01"}, {"1.10.0-rc", 12345, "2024-02-01T10:00:00Z"}};
  // Only the list is filled in, so the 2 in the header comes from its length.
  EXPECT_EQ(bprintcmd::formatPackageVersionsResult(r),
            "total 2\n"
            "1.0.0       3       2024-01-01             \n"
            "1.10.0-rc   12345   2024-02-01T10:00:00Z   \n"
            "\n");
  EXPECT_EQ(bprintcmd::formatPackageVersionsResult({}), "total 0\n\n");
}

TEST(BPrintTables, WidthInBytesPaddingInCharacters) {
  // "é" is two bytes and one character: the column is 2+3 bytes wide, and
  // the value is padded with 5-1 spaces.
  EXPECT_EQ(kestro::util::FormatTable({{"\xC3\xA9", "x"}, {"a", "y"}}), "\xC3\xA9    x   \na    y   \n");
  EXPECT_EQ(kestro::util::CharCount("a\xC3\xA9\xE2\x96\x88\xFF"), 4u);
  // Stray bytes: a lone continuation byte, a lead byte cut short, a lead byte
  // followed by no continuation; each shows as one replacement character.
  EXPECT_EQ(kestro::util::CharCount("\x80\xC3"), 2u);
  // A three-byte character missing its last byte counts once for each byte left, not once as a
  // whole.
  EXPECT_EQ(kestro::util::CharCount("\xE2\x96"), 2u);
  // The literal is split because a hex escape takes every hex digit that follows, and "a" is one.
  EXPECT_EQ(kestro::util::CharCount("\xC3"
                                    "a"),
            2u);
  // A last cell written as it is: no trailing blanks, whatever its width.
  EXPECT_EQ(kestro::util::FormatTable({{"ab", "[X]"}, {"c", ""}}, kestro::util::LastCell::AsIs), "ab   [X]\nc    \n");
}

TEST(BPrintErrors, ReportsTwoLinesWithCode) {
  Streams s(false);
  bprintcmd::ErrorCreate(s.io, {"Error reading config file: boom", 101});
  bprintcmd::ErrorInit(s.io, {"Error to print output: x", 101});
  // Both reports are expected on the output stream, not on the error stream.
  EXPECT_EQ(s.Out(),
            "\xF0\x9F\x94\xB4 Blueprint create ended with an error:\nError reading config file: boom (Code: 101)\n"
            "\xF0\x9F\x94\xB4 Blueprint init ended with an error:\nError to print output: x (Code: 101)\n");
}

TEST(Progress, PlainOutputShowsSuffixOnceAndFinalMessage) {
  Streams s(false);
  {
    kestro::term::Progress p(s.io, "Refactoring `/src`...", 10ms);
    p.Start();
    // Has to come before the scope ends, because the destructor prints it.
    p.SetFinalMSG("Refactored files saved to /out\n");
  }  // stopped by its destructor
  EXPECT_EQ(s.Out(), "Refactoring `/src`...\nRefactored files saved to /out\n");
}

TEST(Progress, TerminalAnimatesFramesInOrderAndRestoresCursor) {
  Streams s(true);
  kestro::test_support::StepClock clock;
  kestro::term::Progress p(s.io, "Publishing `bp`...\n", kestro::term::Progress::kDefaultDelay, &clock);
  p.Start();
  // One step fewer than there are frames, as one frame is drawn without moving the clock.
  for (size_t i = 1; i < kestro::term::Progress::kFrames.size(); ++i) ASSERT_TRUE(clock.Advance(1s));
  p.SetFinalMSG("done\n");
  p.Stop();
  std::string out = s.Out();
  ASSERT_EQ(out.rfind("\x1b[?25l", 0), 0u) << out;
  size_t at = 0;
  for (const char* f : kestro::term::Progress::kFrames) {
    size_t next = out.find(std::string(f) + "Publishing `bp`...\n", at);
    ASSERT_NE(next, std::string::npos) << "frame " << f << " missing in order: " << out;
    // Moving past this match forces the next frame to be found later in the output, which is what
    // proves the order.
    at = next + 1;
  }
  const std::string tail = "\x1b[?25hdone\n";
  // Guards the unsigned subtraction below, which would wrap if the output were shorter than the
  // tail.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // Every redraw first climbs back over the suffix's line end.
  EXPECT_NE(out.find("\r\x1b[2K\x1b[1A\x1b[2K"), std::string::npos);
  p.Stop();  // a second stop prints nothing more
  EXPECT_EQ(s.Out(), out);
}

TEST(Progress, InterruptCleanupShowsCursor) {
  Streams s(true);
  kestro::term::Progress p(s.io, "x", 1000ms);
  p.Start();
  kestro::platform::RunCleanups();          // what the process's exit path does
  kestro::platform::ReopenAfterCleanups();  // this process goes on
  std::string out = s.Out();
  EXPECT_NE(out.find("\x1b[?25h"), std::string::npos) << out;
  p.Stop();
  // The search starts just after the first show sequence. Its position in the earlier copy still
  // holds because output is only appended.
  EXPECT_EQ(s.Out().find("\x1b[?25h", out.find("\x1b[?25h") + 1), std::string::npos) << "cursor shown twice";
}

}  // namespace
