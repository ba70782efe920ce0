// The progress spinner: one frame of ◰ ◳ ◲ ◱ every 100 ms at the start of the
// line, in the terminal's white, followed by a suffix text that the caller
// may change while it spins, and an optional final message printed when it
// stops. Without a terminal each new suffix is printed once as plain text
// (see animation.hpp for the rest).
#pragma once

#include <array>
#include <chrono>
#include <string>

#include "term/animation.hpp"

namespace kestro::term {

class Spinner : public Animation {
 public:
  static constexpr std::array<const char*, 4> kFrames{"\u25F0", "\u25F3", "\u25F2", "\u25F1"};
  static constexpr std::chrono::milliseconds kDefaultDelay{100};

  explicit Spinner(IO& io, std::string suffix = "", std::chrono::milliseconds delay = kDefaultDelay,
                   AnimationClock* clock = nullptr);

  // Stop, then Start (the line is erased and drawn afresh).
  void Restart();
};

}  // namespace kestro::term
