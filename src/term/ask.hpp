// Questions put to the user on the I/O object: a line of text, or yes or no.
#pragma once

#include <optional>
#include <string>

#include "term/io.hpp"

namespace kestro::term {

// Reads one line of input with white space trimmed from both ends; "" at the
// end of input.
std::string ReadAnswer(IO& io);
// The same, but nothing when the input ended before the line began: no
// answer came at all (standard input closed or exhausted), which is not the
// empty answer of Enter.
std::optional<std::string> ReadAnswerOrEnd(IO& io);
// Prints the question unchanged and returns the trimmed answer. For
// questions with a default: the end of input takes the default, as Enter.
std::string AskText(IO& io, const std::string& question);

// Which answers mean yes. Answers are trimmed and compared as typed (no case
// folding); anything not listed means no. An empty answer is Enter; the end
// of input before any answer is never yes (see Ask).
enum class YesRule {
  // "Y" and "y" only, so Enter keeps things as they are: questions that end
  // in "[yN]" or put a destructive step to the user.
  YOnly,
  // "Y", "y" and the empty answer: questions that end in "[Yn]".
  YOrEnter,
  // "Y", "y", "yes" and the empty answer.
  YYesOrEnter,
};

// What a user whose standard input is closed can do instead of answering:
// the line printed on standard error when no answer comes.
struct NoAnswer {
  enum class Kind { Pipe, Flag, SignIn };
  Kind kind = Kind::Pipe;
  std::string flag;  // for Flag: the option that approves without a question

  // No option stands in for the answer: it has to come on standard input.
  static NoAnswer Pipe() { return {Kind::Pipe, ""}; }
  // The command has an option that approves without asking ("--yes").
  static NoAnswer Flag(std::string flag) { return {Kind::Flag, std::move(flag)}; }
  // The question offers a browser sign-in.
  static NoAnswer SignIn() { return {Kind::SignIn, ""}; }

  // The whole line, line break included.
  std::string Text() const;
};

// Prints the question unchanged, reads one answer and tells whether it means
// yes under the rule. When the input ends before any answer, nobody
// answered: that is no, whatever the rule says of Enter, and standard error
// says so in one line with the way to go on (NoAnswer::Text).
bool Ask(IO& io, const std::string& question, YesRule rule, const NoAnswer& noAnswer);

}  // namespace kestro::term
