// The I/O object through which commands talk to the user: standard input,
// output and error, and whether each is a terminal. Tests swap in string
// streams.
#pragma once

#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

namespace kestro::term {

class IO {
 public:
  // Whether standard input is a terminal is taken but not kept: nothing asks
  // it (a question reads its answer the same way from a terminal or a pipe).
  IO(std::istream& in, std::ostream& out, std::ostream& err, bool /*stdinTTY*/, bool stdoutTTY, bool stderrTTY)
      : in_(in),
        out_(out),
        err_(err),
        stdoutTTY_(stdoutTTY),
        stderrTTY_(stderrTTY),
        escapes_(stdoutTTY),
        errEscapes_(stderrTTY) {}

  // The process's real streams.
  static IO& System();

  std::istream& In() { return in_; }
  // The user's output: standard output, or standard error once standard
  // output is kept for a document (KeepStdoutForDocument).
  std::ostream& Out() { return documentOnly_ ? err_ : out_; }
  std::ostream& ErrOut() { return err_; }
  // Whether the user's output (Out) is a terminal.
  bool IsStdoutTTY() const { return documentOnly_ ? stderrTTY_ : stdoutTTY_; }
  bool IsStderrTTY() const { return stderrTTY_; }
  // Whether the user's output is a terminal that understands colour, cursor
  // and erase sequences: a terminal whose TERM is not "dumb".
  bool SupportsEscapes() const { return documentOnly_ ? errEscapes_ : escapes_; }
  // Colour only where escapes work, and never when NO_COLOR is set.
  bool ColorEnabled() const;
  // The width of the user's output's terminal in cells, asked afresh on every
  // call (the window may be resized at any time); 0 when unknown.
  int Columns() const;
  // For tests: a fixed width, and whether escapes may be used.
  void SetColumns(int columns) { columns_ = columns; }
  void SetSupportsEscapes(bool on) { escapes_ = on; }

  // For a command's --json: from here on standard output carries only what
  // PrintDocument writes, and everything else meant for the user (Out,
  // Print: progress, questions, notices, messages) goes to standard error,
  // whose terminal then decides animation, colour and width. Set before the
  // command prints anything; it holds to the end of the process, so the
  // run's ending (a usage-event failure, an interrupted question's line
  // feed) keeps off standard output too.
  void KeepStdoutForDocument() { documentOnly_ = true; }
  // Writes text to standard output itself and flushes it.
  void PrintDocument(const std::string& text);

  // Whether the last text written to standard output left the cursor in the
  // middle of a line (a question waiting for its answer, say), so an ending
  // run knows to finish that line first. Writers that bypass Print report
  // what they leave on the screen through NoteOutput and NoteErased.
  bool MidLine() const { return midLine_; }
  void NoteOutput(const std::string& text) {
    if (!text.empty()) midLine_ = text.back() != '\n';
  }
  // Something drawn was erased and the cursor stands at the start of an
  // empty line.
  void NoteErased() {
    midLine_ = false;
    ++erasures_;
  }
  unsigned Erasures() const { return erasures_; }

  // Reads up to and including the next line break, or to the end of input.
  // A read error is ignored: whatever was read is returned.
  std::string ReadLine();
  // The same, but nothing at all when the input ended before a single byte
  // of the line (a closed or exhausted standard input): an empty line, Enter,
  // is an answer; no line is none.
  std::optional<std::string> ReadLineOrEnd();

  // Serialises writers that share standard output (spinner thread, callback
  // server thread, command thread).
  std::recursive_mutex& OutMutex() { return outMu_; }

  // Writes text to the user's output (Out) and flushes it, under the output
  // lock.
  void Print(const std::string& text);

 private:
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  bool stdoutTTY_, stderrTTY_;
  bool escapes_;
  bool errEscapes_;
  std::atomic<bool> documentOnly_{false};
  int columns_ = 0;
  bool systemColumns_ = false;
  std::atomic<bool> midLine_{false};
  std::atomic<unsigned> erasures_{0};
  std::recursive_mutex outMu_;
};

// ANSI colour helpers; they return the text unchanged when colour is off.
std::string Red(const IO& io, const std::string& s);
std::string White(const IO& io, const std::string& s);

}  // namespace kestro::term
