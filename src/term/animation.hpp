// What the spinner and the upload progress bar share: frames drawn on a
// thread of their own at a fixed pace at the start of the line, followed by
// a suffix text the caller may change, and an optional final message printed
// when the animation stops.
//
// On a terminal the frames animate with the cursor hidden; the cursor comes
// back on Stop and on every other way out of the process (interrupt and
// terminate included), through the process's exit clean-ups. Each line of a
// frame is cut to the terminal's width as it is at that moment, so no line
// wraps onto a row that the next erase would miss; a resized window gets a
// fresh frame within a tenth of a second. When standard output is not a
// terminal that takes escape sequences (a pipe, a file, TERM=dumb) nothing
// animates and no escape codes are written: the suffix is printed as plain
// text (see Style) and the final message on Stop, so a log of the run still
// shows progress and outcome.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "term/io.hpp"

namespace kestro::term {

// The time an animation's thread runs by. Tests give a clock of their own to
// step the frames without waiting them out.
class AnimationClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~AnimationClock() = default;
  virtual time_point Now() = 0;
  // Called with lk held: waits on cv until it is notified or the clock
  // reaches the deadline (it may return early; the caller checks again).
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point deadline) = 0;
  // The steady clock and real waits.
  static AnimationClock& Steady();
};

class Animation {
 public:
  struct Style {
    // The frame drawn before the suffix, by frame number.
    std::function<std::string(IO& io, size_t frame)> frame;
    // Without a terminal: print every new suffix once (true), or only the
    // suffix at Start (false).
    bool plainFollowsSuffix = false;
  };

  // clock: nullptr for the steady clock.
  Animation(IO& io, std::string suffix, std::chrono::milliseconds delay, Style style, AnimationClock* clock = nullptr);
  // Stops the animation (printing its final message if one is set).
  ~Animation();
  Animation(const Animation&) = delete;
  Animation& operator=(const Animation&) = delete;

  // Starts; does nothing when already started.
  void Start();
  // Erases what was drawn, shows the cursor again and prints the final
  // message once when one is set. Does nothing when not started.
  void Stop();

  void SetSuffix(const std::string& suffix);
  std::string Suffix() const;
  // Printed once, by the next Stop.
  void SetFinalMSG(const std::string& msg);
  std::string FinalMSG() const;
  bool Active() const;

 private:
  // What the exit clean-up needs; it outlives the animation, since a
  // clean-up may run on another thread while the animation goes away.
  struct Screen {
    IO* io = nullptr;
    // The cells of each line of the last drawn frame, the line the cursor
    // stands on last (empty after a closing line feed); empty: nothing on
    // screen.
    std::vector<size_t> lineCells;
    bool cursorHidden = false;
    bool closed = false;  // the process is ending: draw nothing more
  };

  void run();
  void draw(size_t frame, int columns);  // with the output lock held
  void printPlainSuffixLocked();         // non-terminal: the suffix, once per new text
  // Clears the rows of the last frame, from the cursor's up to its first,
  // for a terminal that is now the given width, leaving the cursor there.
  static std::string eraseCode(const Screen& s, int columns);
  static void eraseLocked(Screen& s);

  IO& io_;
  const bool animate_;
  const std::chrono::milliseconds delay_;
  AnimationClock& clock_;
  const Style style_;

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
