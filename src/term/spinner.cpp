/*
 * Feeds the Animation base a frame painter; the modulo wraps the frame number, so frame 5 draws
 * kFrames[1].
 */
#include "term/spinner.hpp"

namespace kestro::term {

Spinner::Spinner(IO& io, std::string suffix, std::chrono::milliseconds delay, AnimationClock* clock)
    : Animation(io, std::move(suffix), delay,
                Style{[](IO& out, size_t frame) { return White(out, kFrames[frame % kFrames.size()]); }, true}, clock) {
}

void Spinner::Restart() {
  Stop();
  Start();
}

}  // namespace kestro::term
