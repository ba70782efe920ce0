/*
 * Supplies Animation with the entries of kFrames, starting over after the last by taking the frame
 * number modulo their count.
 */
#include "term/progress.hpp"

namespace kestro::term {

Progress::Progress(IO& io, std::string suffix, std::chrono::milliseconds delay, AnimationClock* clock)
    : Animation(io, std::move(suffix), delay,
                Style{[](IO&, size_t frame) { return std::string(kFrames[frame % kFrames.size()]); }, false}, clock) {}

}  // namespace kestro::term
