// Questions put to the user on the I/O object: a line of text, or yes or no.
#pragma once

#include <string>

#include "term/io.hpp"

namespace kestro::term {

// Reads one line of input with white space trimmed from both ends; "" at the
// end of input.
std::string ReadAnswer(IO& io);
// Prints the question unchanged and returns the trimmed answer.
std::string AskText(IO& io, const std::string& question);

// Which answers mean yes. Answers are trimmed and compared as typed (no case
// folding); anything not listed means no. An empty answer is Enter or the end
// of input (a closed or exhausted standard input).
enum class YesRule {
  // "Y" and "y" only, so Enter keeps things as they are: questions that end
  // in "[yN]" or put a destructive step to the user.
  YOnly,
  // "Y", "y" and the empty answer: questions that end in "[Yn]".
  YOrEnter,
  // "Y", "y", "yes" and the empty answer.
  YYesOrEnter,
};

// Prints the question unchanged, reads one answer and tells whether it means
// yes under the rule.
bool Ask(IO& io, const std::string& question, YesRule rule);

}  // namespace kestro::term
