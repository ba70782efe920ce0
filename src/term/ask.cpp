/*
 * Prints questions and interprets the line typed in reply. Input passes through ReadLineOrEnd and
 * TrimSpace, and Ask then judges the trimmed text with IsYes. A missing line stays a nullopt up to
 * Ask, which prints the notice from NoAnswer::Text and returns false.
 */
#include "term/ask.hpp"

#include "util/strings.hpp"

namespace kestro::term {

std::string ReadAnswer(IO& io) { return util::TrimSpace(io.ReadLine()); }

std::optional<std::string> ReadAnswerOrEnd(IO& io) {
  std::optional<std::string> line = io.ReadLineOrEnd();
  if (!line) return std::nullopt;
  return util::TrimSpace(*line);
}

std::string AskText(IO& io, const std::string& question) {
  io.Print(question);
  return ReadAnswer(io);
}

std::string NoAnswer::Text() const {
  constexpr const char* kClosed = "☓ No answer: standard input is closed, ";
  switch (kind) {
    case Kind::Flag:
      return std::string(kClosed) + "so nothing was approved. Use " + flag + " to approve without a question.\n";
    case Kind::SignIn:
      return std::string(kClosed) + "so no sign-in was started. Run `kestro login` first, or set KESTRO_TOKEN.\n";
    case Kind::Pipe:
      break;
  }
  return std::string(kClosed) + "so nothing was approved. Give the answer on standard input (a pipe or a file).\n";
}

namespace {

bool IsYes(const std::string& a, YesRule rule) {
  if (a == "Y" || a == "y") return true;
  switch (rule) {
    case YesRule::YOnly:
      return false;
    case YesRule::YOrEnter:
      return a.empty();
    case YesRule::YYesOrEnter:
      return a.empty() || a == "yes";
  }
  // Reached only for a value outside the enumerators.
  return false;
}

}  // namespace

bool Ask(IO& io, const std::string& question, YesRule rule, const NoAnswer& noAnswer) {
  io.Print(question);
  std::optional<std::string> answer = ReadAnswerOrEnd(io);
  // Tests presence, not content: Enter arrives as "\n", is trimmed to "" and means yes under
  // YOrEnter but no under YOnly, while a closed input gives nullopt and skips IsYes.
  if (answer) return IsYes(*answer, rule);
  // On a terminal (Ctrl+D) the question still holds the cursor: the notice
  // goes on a line of its own.
  if (io.IsStdoutTTY() && io.MidLine()) io.Print("\n");
  io.ErrOut() << noAnswer.Text() << std::flush;
  return false;
}

}  // namespace kestro::term
