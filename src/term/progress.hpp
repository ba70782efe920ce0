// The progress indicator of long uploads: a bar that fills in five steps,
// one step a second, followed by a suffix text, and an optional final
// message printed when it stops.
//
// On a terminal the bar animates on a thread of its own with the cursor
// hidden; the cursor comes back on Stop and on every other way out of the
// process (interrupt and terminate included) through the exit clean-ups.
// Elsewhere (a pipe, a CI log) nothing animates and no escape codes are
// written: the suffix is printed once when the indicator starts and the
// final message when it stops, so a log still tells what happened.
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

class Progress {
 public:
  static constexpr std::array<const char*, 5> kFrames{
      "\u2588\u2592\u2592\u2592\u2592\u2592\u2592\u2592\u2592\u2592",
      "\u2588\u2588\u2588\u2592\u2592\u2592\u2592\u2592\u2592\u2592",
      "\u2588\u2588\u2588\u2588\u2588\u2592\u2592\u2592\u2592\u2592",
      "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2592\u2592\u2592",
      "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588",
  };
  static constexpr std::chrono::milliseconds kDefaultDelay{1000};

  explicit Progress(IO& io, std::string suffix = "", std::chrono::milliseconds delay = kDefaultDelay);
  // Stops the indicator (printing its final message if one is set).
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts; does nothing when already started.
  void Start();
  // Erases the bar, shows the cursor again and prints the final message
  // once when one is set. Does nothing when not started.
  void Stop();

  void SetSuffix(const std::string& suffix);
  // Printed once, by the next Stop.
  void SetFinalMSG(const std::string& msg);
  bool Active() const;

 private:
  // What the exit clean-up needs; shared so that it outlives the indicator.
  struct Screen {
    IO* io = nullptr;
    int linesDrawn = -1;  // line feeds in the last drawn frame; -1: nothing drawn
    bool cursorHidden = false;
    bool closed = false;  // the process is ending: draw nothing more
  };

  void run();
  static std::string eraseCode(const Screen& s);

  IO& io_;
  const bool animate_;
  const std::chrono::milliseconds delay_;

  std::mutex ctlMu_;       // one Start or Stop at a time
  mutable std::mutex mu_;  // the texts and the running state
  std::condition_variable cv_;
  std::string suffix_;
  std::string finalMSG_;
  bool active_ = false;
  bool stopping_ = false;
  std::thread thread_;

  std::shared_ptr<Screen> screen_;  // guarded by io_.OutMutex()
  int cleanupID_ = 0;
};

}  // namespace kestro::term
