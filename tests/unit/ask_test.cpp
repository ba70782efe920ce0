// The questions put to the user: every yes/no rule over the answers people
// type, Enter and a closed input, read through term::IO over string streams.
// No answer at all (the input ended first) is never yes.
#include <gtest/gtest.h>

#include <sstream>

#include "term/ask.hpp"

namespace kestro::term {
namespace {

struct Console {
  std::istringstream in;
  std::ostringstream out, err;
  IO io;
  explicit Console(const std::string& input) : in(input), io(in, out, err, false, false, false) {}
};

TEST(Ask, EachRuleReadsAnswersAsBefore) {
  struct Case {
    std::string input;
    bool yOnly, yOrEnter, yYesOrEnter;
  };
  // A case a line, as the table reads.
  // clang-format off
  const Case cases[] = {
      {"y\n", true, true, true},
      {"Y\n", true, true, true},
      {" y \n", true, true, true},
      {"\xC2\xA0y\t\r\n", true, true, true},  // no-break space and CR LF around the answer
      {"y", true, true, true},                // last line without a line break
      {"\n", false, true, true},              // Enter
      {"", false, false, false},              // end of input: nobody answered
      {"   \n", false, true, true},
      {"yes\n", false, false, true},
      {"Yes\n", false, false, false},
      {"YES\n", false, false, false},
      {"n\n", false, false, false},
      {"N\n", false, false, false},
      {"no\n", false, false, false},
      {"yy\n", false, false, false},
      {"\ny\n", false, true, true},  // only the first line is the answer
  };
  // clang-format on
  const std::pair<YesRule, bool Case::*> rules[] = {
      {YesRule::YOnly, &Case::yOnly},
      {YesRule::YOrEnter, &Case::yOrEnter},
      {YesRule::YYesOrEnter, &Case::yYesOrEnter},
  };
  for (const auto& [rule, want] : rules) {
    for (const Case& c : cases) {
      Console con(c.input);
      EXPECT_EQ(Ask(con.io, "Q? [Yn] ", rule, NoAnswer::Pipe()), c.*want)
          << "rule " << static_cast<int>(rule) << ", input \"" << c.input << "\"";
      EXPECT_EQ(con.out.str(), "Q? [Yn] ");
      EXPECT_TRUE(con.io.MidLine());  // the answer's line break is the terminal's echo, not ours
      // Only the missing answer is reported, in one line on standard error.
      EXPECT_EQ(con.err.str(), c.input.empty() ? NoAnswer::Pipe().Text() : "") << c.input;
    }
  }
}

TEST(Ask, ReadsOneAnswerPerQuestion) {
  Console con("first\n  second  \nn\n");
  EXPECT_EQ(AskText(con.io, "a: "), "first");
  EXPECT_EQ(AskText(con.io, "b: "), "second");
  EXPECT_FALSE(Ask(con.io, "c? ", YesRule::YOrEnter, NoAnswer::Pipe()));
  EXPECT_EQ(AskText(con.io, "d: "), "");
  EXPECT_EQ(ReadAnswer(con.io), "");
  EXPECT_EQ(con.out.str(), "a: b: c? d: ");
  EXPECT_TRUE(con.err.str().empty());
}

TEST(Ask, NoAnswerAfterTheLastLineIsNoneAndSaysSo) {
  // Answers piped for the first questions only: the later ones get none,
  // however the rule takes Enter, and each says so once.
  Console con("\n");
  EXPECT_TRUE(Ask(con.io, "a? [Yn] ", YesRule::YOrEnter, NoAnswer::Pipe()));
  EXPECT_EQ(con.err.str(), "");
  EXPECT_FALSE(Ask(con.io, "b? [Yn] ", YesRule::YOrEnter, NoAnswer::Flag("--yes")));
  EXPECT_FALSE(Ask(con.io, "c? [yes] ", YesRule::YYesOrEnter, NoAnswer::SignIn()));
  EXPECT_EQ(con.out.str(), "a? [Yn] b? [Yn] c? [yes] ");
  EXPECT_EQ(con.err.str(),
            "☓ No answer: standard input is closed, so nothing was approved. Use --yes to approve without a "
            "question.\n"
            "☓ No answer: standard input is closed, so no sign-in was started. Run `kestro login` first, or set "
            "KESTRO_TOKEN.\n");
  // A value prompt keeps taking its default there.
  EXPECT_EQ(AskText(con.io, "d: [x] "), "");
  EXPECT_EQ(ReadAnswerOrEnd(con.io), std::nullopt);
}

TEST(Ask, ALastAnswerWithoutLineBreakIsStillAnAnswer) {
  Console con("y");
  EXPECT_EQ(ReadAnswerOrEnd(con.io), std::optional<std::string>("y"));
  EXPECT_EQ(ReadAnswerOrEnd(con.io), std::nullopt);
  Console blank("  \t");
  EXPECT_EQ(ReadAnswerOrEnd(blank.io), std::optional<std::string>(""));  // typed, if only blanks
}

TEST(Ask, OnATerminalTheNoticeStartsOnALineOfItsOwn) {
  std::istringstream in("");
  std::ostringstream out, err;
  IO io(in, out, err, true, true, true);
  EXPECT_FALSE(Ask(io, "Q? [Yn] ", YesRule::YOrEnter, NoAnswer::Pipe()));
  EXPECT_EQ(out.str(), "Q? [Yn] \n");
  EXPECT_FALSE(io.MidLine());
  EXPECT_EQ(err.str(), NoAnswer::Pipe().Text());
}

}  // namespace
}  // namespace kestro::term
