// The questions put to the user: every yes/no rule over the answers people
// type, Enter and a closed input, read through term::IO over string streams.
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
  const Case cases[] = {
      {"y\n", true, true, true},
      {"Y\n", true, true, true},
      {" y \n", true, true, true},
      {"\xC2\xA0y\t\r\n", true, true, true},  // no-break space and CR LF around the answer
      {"y", true, true, true},                // last line without a line break
      {"\n", false, true, true},              // Enter
      {"", false, true, true},                // end of input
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
  const std::pair<YesRule, bool Case::*> rules[] = {
      {YesRule::YOnly, &Case::yOnly},
      {YesRule::YOrEnter, &Case::yOrEnter},
      {YesRule::YYesOrEnter, &Case::yYesOrEnter},
  };
  for (const auto& [rule, want] : rules) {
    for (const Case& c : cases) {
      Console con(c.input);
      EXPECT_EQ(Ask(con.io, "Q? [Yn] ", rule), c.*want)
          << "rule " << static_cast<int>(rule) << ", input \"" << c.input << "\"";
      EXPECT_EQ(con.out.str(), "Q? [Yn] ");
      EXPECT_TRUE(con.io.MidLine());  // the answer's line break is the terminal's echo, not ours
    }
  }
}

TEST(Ask, ReadsOneAnswerPerQuestion) {
  Console con("first\n  second  \nn\n");
  EXPECT_EQ(AskText(con.io, "a: "), "first");
  EXPECT_EQ(AskText(con.io, "b: "), "second");
  EXPECT_FALSE(Ask(con.io, "c? ", YesRule::YOrEnter));
  EXPECT_EQ(AskText(con.io, "d: "), "");
  EXPECT_EQ(ReadAnswer(con.io), "");
  EXPECT_EQ(con.out.str(), "a: b: c? d: ");
  EXPECT_TRUE(con.err.str().empty());
}

}  // namespace
}  // namespace kestro::term
