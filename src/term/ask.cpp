/*
 * Ask prints the question through AskText, which then waits in ReadAnswer, and IsYes judges the
 * trimmed text.
 */
#include "term/ask.hpp"

#include "util/strings.hpp"

namespace kestro::term {

std::string ReadAnswer(IO& io) { return util::TrimSpace(io.ReadLine()); }

std::string AskText(IO& io, const std::string& question) {
  io.Print(question);
  return ReadAnswer(io);
}

namespace {

bool IsYes(const std::string& a, YesRule rule) {
  // Holds under every rule, so the switch only has to settle the empty answer and "yes".
  if (a == "Y" || a == "y") return true;
  switch (rule) {
    case YesRule::YOnly:
      return false;
    case YesRule::YOrEnter:
      return a.empty();
    case YesRule::YYesOrEnter:
      return a.empty() || a == "yes";
  }
  return false;
}

}  // namespace

bool Ask(IO& io, const std::string& question, YesRule rule) { return IsYes(AskText(io, question), rule); }

}  // namespace kestro::term
