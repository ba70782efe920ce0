// The I/O object through which commands talk to the user: standard input,
// output and error, and whether each is a terminal. Tests swap in string
// streams.
#pragma once

#include <iostream>
#include <mutex>
#include <string>

namespace kestro::term {

class IO {
 public:
  IO(std::istream& in, std::ostream& out, std::ostream& err, bool stdinTTY, bool stdoutTTY, bool stderrTTY)
      : in_(in), out_(out), err_(err), stdinTTY_(stdinTTY), stdoutTTY_(stdoutTTY), stderrTTY_(stderrTTY) {}

  // The process's real streams.
  static IO& System();

  std::istream& In() { return in_; }
  std::ostream& Out() { return out_; }
  std::ostream& ErrOut() { return err_; }
  bool IsStdinTTY() const { return stdinTTY_; }
  bool IsStdoutTTY() const { return stdoutTTY_; }
  bool IsStderrTTY() const { return stderrTTY_; }
  // Colour only on a terminal, and never when NO_COLOR is set.
  bool ColorEnabled() const;

  // Reads up to and including the next line break, or to the end of input.
  // A read error is ignored: whatever was read is returned.
  std::string ReadLine();

  // Serialises writers that share standard output (spinner thread, callback
  // server thread, command thread).
  std::recursive_mutex& OutMutex() { return outMu_; }

  // Writes text to standard output and flushes it, under the output lock.
  void Print(const std::string& text);

 private:
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  bool stdinTTY_, stdoutTTY_, stderrTTY_;
  std::recursive_mutex outMu_;
};

// ANSI colour helpers; they return the text unchanged when colour is off.
std::string Red(const IO& io, const std::string& s);
std::string White(const IO& io, const std::string& s);

}  // namespace kestro::term
