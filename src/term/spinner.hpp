// The progress spinner: one frame of ◰ ◳ ◲ ◱ every 100 ms at the start of the
// line, in the terminal's white, followed by a suffix text that the caller
// may change while it spins, and an optional final message printed when it
// stops.
//
// On a terminal the spinner animates on a thread of its own and hides the
// cursor while it spins; the cursor comes back on Stop and on every other
// way out of the process (interrupt and terminate included), through the
// process's exit clean-ups. When standard output is not a terminal nothing
// animates and no escape codes are written: each new suffix is printed once
// as plain text and the final message is printed on Stop, so a log of the
// run still shows the progress and the outcome.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "term/io.hpp"

namespace kestro::term {

class Spinner {
 public:
  static constexpr std::array<const char*, 4> kFrames{"\u25F0", "\u25F3", "\u25F2", "\u25F1"};
  static constexpr std::chrono::milliseconds kDefaultDelay{100};

  explicit Spinner(IO& io, std::string suffix = "", std::chrono::milliseconds delay = kDefaultDelay);
  // Stops the spinner (printing its final message if one is set).
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Starts spinning; does nothing when already started.
  void Start();
  // Erases the spinner's line, shows the cursor again and prints the final
  // message once when one is set. Does nothing when not started.
  void Stop();
  // Stop, then Start (the line is erased and drawn afresh).
  void Restart();

  void SetSuffix(const std::string& suffix);
  std::string Suffix() const;
  // Printed once, by the next Stop.
  void SetFinalMSG(const std::string& msg);
  std::string FinalMSG() const;
  bool Active() const;

 private:
  // What the exit clean-up needs; it outlives the spinner, since a clean-up
  // may run on another thread while the spinner goes away.
  struct Screen {
    IO* io = nullptr;
    int linesDrawn = -1;  // line feeds in the last drawn frame; -1: nothing on screen
    bool cursorHidden = false;
    bool closed = false;  // the process is ending: draw nothing more
  };

  void run();
  void printPlainSuffixLocked();  // non-terminal: the suffix, once per new text
  static std::string eraseCode(const Screen& s);

  IO& io_;
  const bool animate_;
  const std::chrono::milliseconds delay_;

  std::mutex ctlMu_;       // one Start or Stop at a time
  mutable std::mutex mu_;  // guards the texts and the running state
  std::condition_variable cv_;
  std::string suffix_;
  std::string finalMSG_;
  std::string lastPlain_;  // the suffix last printed as plain text
  bool active_ = false;
  bool stopping_ = false;
  std::thread thread_;

  std::shared_ptr<Screen> screen_;  // guarded by io_.OutMutex()
  int cleanupID_ = 0;
};

}  // namespace kestro::term
