/*
 * Connects commands with their input and output streams. System builds one shared object, and its
 * setup runs once, after the object exists. Reading goes through ReadLineOrEnd, which ReadLine
 * wraps; Print writes and records where the cursor was left under one lock, so the two stay in
 * step.
 */
#include "term/io.hpp"

#include <cstdlib>

#include "platform/platform.hpp"

namespace kestro::term {

IO& IO::System() {
  static IO io(std::cin, std::cout, std::cerr, platform::IsTerminal(0), platform::IsTerminal(1),
               platform::IsTerminal(2));
  static const bool configured = [] {
    // A dumb terminal shows escape sequences as text: it gets plain lines.
    const char* term = std::getenv("TERM");
    if (term && std::string(term) == "dumb") io.escapes_ = io.errEscapes_ = false;
    io.systemColumns_ = true;
    return true;
  }();
  (void)configured;
  return io;
}

bool IO::ColorEnabled() const {
  // Being set is enough, even to an empty value.
  if (std::getenv("NO_COLOR") != nullptr) return false;
  return escapes_;
}

int IO::Columns() const { return systemColumns_ ? platform::TerminalColumns(documentOnly_ ? 2 : 1) : columns_; }

std::string IO::ReadLine() { return ReadLineOrEnd().value_or(""); }

std::optional<std::string> IO::ReadLineOrEnd() {
  std::string line;
  if (!in_.good()) return std::nullopt;
  std::getline(in_, line);
  bool ended = in_.eof() || in_.fail();
  if (ended && line.empty()) {
    // Only failbit is dropped; eofbit stays, so the good() test above returns nullopt at once on
    // later calls.
    in_.clear(in_.rdstate() & ~std::ios::failbit);
    return std::nullopt;
  }
  // getline drops the line feed; putting it back makes Enter "\n", while a last line without one,
  // such as "abc", is returned as it is.
  if (!ended) line.push_back('\n');
  in_.clear(in_.rdstate() & ~std::ios::failbit);
  return line;
}

void IO::Print(const std::string& text) {
  std::lock_guard<std::recursive_mutex> lk(outMu_);
  Out() << text << std::flush;
  NoteOutput(text);
}

void IO::PrintDocument(const std::string& text) {
  std::lock_guard<std::recursive_mutex> lk(outMu_);
  out_ << text << std::flush;
}

static std::string Paint(const IO& io, const char* code, const std::string& s) {
  if (!io.ColorEnabled()) return s;
  return std::string("\x1b[") + code + "m" + s + "\x1b[0m";
}

std::string Red(const IO& io, const std::string& s) { return Paint(io, "31", s); }
std::string White(const IO& io, const std::string& s) { return Paint(io, "37", s); }

}  // namespace kestro::term
