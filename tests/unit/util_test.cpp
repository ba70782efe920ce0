#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "util/scope_guard.hpp"
#include "util/strings.hpp"

namespace kestro::util {
namespace {

// Protocol tokens fold ASCII letters only; any other byte, UTF-8 included, stays as it is,
// whatever the user's locale says about it.
TEST(UtilStrings, FoldsAsciiLettersOnly) {
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(AsciiLower("Content-Type: ÄB\xC4\x80z[@]`{"), "content-type: Äb\xC4\x80z[@]`{");
  EXPECT_EQ(AsciiLower(std::string("A\0B", 3)), std::string("a\0b", 3));
  std::setlocale(LC_ALL, "C");
}

TEST(UtilStrings, ComparesIgnoringAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal, starts;
  };
  // A case a line, as the table reads.
  // clang-format off
  const Case cases[] = {
      {"Authorization", "authorization", true, true},
      {"HTTPS://host", "https://", false, true},
      {"http://host", "https://", false, false},
      {"", "", true, true},
      {"ab", "abc", false, false},
      {"\xC3\x84", "\xC3\xA4", false, false},  // Ä and ä: not ASCII, not folded
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(StartsWithIgnoreCase(c.a, c.b), c.starts) << c.a << " / " << c.b;
  }
}

TEST(UtilStrings, HexGivesTwoLowerDigitsPerByte) {
  EXPECT_EQ(HexLower(""), "");
  EXPECT_EQ(HexLower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

TEST(UtilStrings, TrimSpaceHandlesUnicodeSpaces) {
  EXPECT_EQ(TrimSpace("\xE3\x80\x80 a b \xE2\x80\x83\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0y\t\r\n"), "y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\xC3\xA9"), "\xC3\xA9");  // é ends in 0xA9, as U+2029 does: not a space
  EXPECT_EQ(TrimSpace("\xA0"), "\xA0");          // a stray continuation byte is no space
}

// A guard's work runs once, on the way out, unless it was handed over.
// One encoder for the platform's queries (form encoding), GitHub's path segments and AWS's
// canonical requests: only ASCII's unreserved characters pass, whatever the locale.
TEST(UtilStrings, PercentEncodesAllButUnreserved) {
  std::setlocale(LC_ALL, "C.UTF-8");
  struct Case {
    std::string in, keep;
    bool plus;
    std::string out;
  };
  for (const Case& k : std::vector<Case>{
           {"aZ09-._~", "", false, "aZ09-._~"},
           {"a b/c?d=e&f+%", "", false, "a%20b%2Fc%3Fd%3De%26f%2B%25"},
           {"a b/c", "/", false, "a%20b/c"},
           {"a b+c", "", true, "a+b%2Bc"},
           {"caf\xC3\xA9\x7F", "", false, "caf%C3%A9%7F"},
           {std::string("a\0b", 3), "/", false, "a%00b"},
       }) {
    EXPECT_EQ(PercentEncode(k.in, k.keep, k.plus), k.out) << k.in;
  }
}

TEST(UtilStrings, PercentDecodesStrictlyOrLeniently) {
  struct Case {
    std::string in;
    bool plus, lenient, ok;
    std::string out;
  };
  for (const Case& k : std::vector<Case>{
           {"a%20b%2fc%C3%A9", false, false, true, "a b/c\xC3\xA9"},
           {"a+b", true, false, true, "a b"},
           {"a+b", false, false, true, "a+b"},
           {"100%", true, false, false, ""},
           {"%4", true, false, false, ""},
           {"%zz", true, false, false, ""},
           {"100%", true, true, true, "100%"},
           {"%zz%41", true, true, true, "%zzA"},
       }) {
    auto out = PercentDecode(k.in, k.plus, k.lenient);
    EXPECT_EQ(out.has_value(), k.ok) << k.in;
    if (k.ok) {
      EXPECT_EQ(out.value_or(""), k.out) << k.in;
    }
  }
  EXPECT_EQ(HexDigit('f'), 15);
  EXPECT_EQ(HexDigit('F'), 15);
  EXPECT_EQ(HexDigit('g'), -1);
}

// What a hostile name or error body would do to a terminal, and what is
// shown instead.
TEST(UtilStrings, EscapeControlsShowsEveryControlInCaretNotation) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  };
  const std::string bad = "\uFFFD";
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"prod-eu", "prod-eu"},
      {"caf\u00e9 \u65e5\u672c \U0001F680 \u00a0nbsp", "caf\u00e9 \u65e5\u672c \U0001F680 \u00a0nbsp"},
      {"\x1b[2J\x1b[H", "^[[2J^[[H"},                                   // clear the screen
      {"evil\r\u2713 done", "evil^M\u2713 done"},                          // overwrite the line
      {"x\x1b[1A\x1b[2K", "x^[[1A^[[2K"},                                 // erase the line above
      {"\x1b]8;;http://evil/\x07link\x1b]8;;\x07", "^[]8;;http://evil/^Glink^[]8;;^G"},  // OSC 8
      {"\x1b]52;c;ZXZpbA==\x07", "^[]52;c;ZXZpbA==^G"},                   // clipboard write
      {"a\0b"s, "a^@b"},
      {"tab\there\nline\x7f", "tab^Ihere^Jline^?"},
      {"\x01\x1f", "^A^_"},
      // C1 controls, as UTF-8: CSI (U+009B), NEL (U+0085), OSC (U+009D).
      {"\u009b2J \u0085 \u009d", "^[2J ^E ^]"},
      // Bytes that start no well-formed sequence: a lone C1 byte (CSI on an
      // 8-bit terminal), an overlong ESC, a surrogate, past U+10FFFF, cut short.
      {"\x9b" "2J", bad + "2J"},
      {"\xc0\x9b", bad + bad},
      {"\xe0\x80\x9b", bad + bad + bad},
      {"\xed\xa0\x80", bad + bad + bad},
      {"\xf4\x90\x80\x80", bad + bad + bad + bad},
      {"ok\xe6\x97", "ok" + bad + bad},
  };
  // clang-format on
  for (const Case& k : cases) {
    EXPECT_EQ(EscapeControls(k.in), k.out) << k.in;
    // Once shown, a text has nothing left to escape.
    EXPECT_EQ(EscapeControls(k.out), k.out) << k.in;
  }
  // A message whose own lines are ours keeps its line breaks, nothing else.
  EXPECT_EQ(EscapeControls("line 1\r\nline 2\x1b[0m\n", LineBreaks::Keep), "line 1^M\nline 2^[[0m\n");
  EXPECT_EQ(EscapeControls("a\nb"), "a^Jb");
}

TEST(UtilStrings, ValidUtf8TakesOnlyWellFormedSequences) {
  struct Case {
    std::string text;
    bool valid;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"", true}, {"plain.tf", true}, {"caf\xc3\xa9", true}, {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF, the last code point
      {"\xc3", false}, {"\xe2\x82", false},  // cut short
      {"\xc0\xaf", false}, {"\xe0\x80\xaf", false}, {"\xf0\x80\x80\xaf", false},  // overlong forms
      {"\xed\xa0\x80", false},               // a surrogate
      {"\xf4\x90\x80\x80", false}, {"\xf5\x80\x80\x80", false},  // past U+10FFFF
      {"\x80", false}, {"a\xc3(", false},      // a lone or a broken continuation
      {"\x82\xa0", false},                    // CP437 bytes, as old zip tools wrote names
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(kestro::util::ValidUtf8(c.text), c.valid) << c.text;
}

TEST(ScopeGuard, RunsOnceUnlessReleased) {
  int runs = 0;
  {
    ScopeGuard g([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeGuard g([&] { ++runs; });
    g.Release();
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeGuard g([&] { ++runs; });
    ScopeGuard moved(std::move(g));
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(runs, 2);  // the work went with the move, and ran once
}

}  // namespace
}  // namespace kestro::util
