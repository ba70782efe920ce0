// The progress indicator of long uploads: a bar that fills in five steps,
// one step a second, followed by a suffix text, and an optional final
// message printed when it stops. Without a terminal the suffix is printed
// once when the indicator starts (see animation.hpp for the rest).
#pragma once

#include <array>
#include <chrono>
#include <string>

#include "term/animation.hpp"

namespace kestro::term {

class Progress : public Animation {
 public:
  static constexpr std::array<const char*, 5> kFrames{
      "\u2588\u2592\u2592\u2592\u2592\u2592\u2592\u2592\u2592\u2592",
      "\u2588\u2588\u2588\u2592\u2592\u2592\u2592\u2592\u2592\u2592",
      "\u2588\u2588\u2588\u2588\u2588\u2592\u2592\u2592\u2592\u2592",
      "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2592\u2592\u2592",
      "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588",
  };
  static constexpr std::chrono::milliseconds kDefaultDelay{1000};

  explicit Progress(IO& io, std::string suffix = "", std::chrono::milliseconds delay = kDefaultDelay,
                    AnimationClock* clock = nullptr);
};

}  // namespace kestro::term
