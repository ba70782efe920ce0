// A clock for animations that moves only when a test says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "term/animation.hpp"

namespace kestro::test_support {

// A clock that moves only when the test says so. Each step returns once the
// animation's thread has handled it and waits again, so what was drawn by
// then is exactly what that moment of time draws.
class StepClock : public term::AnimationClock {
 public:
  time_point Now() override {
    std::lock_guard<std::mutex> g(m_);
    return now_;
  }
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point) override {
    {
      std::lock_guard<std::mutex> g(m_);
      animMu_ = lk.mutex();
      animCv_ = &cv;
      ++waits_;
    }
    waited_.notify_all();
    cv.wait(lk);
  }
  // Waits until the animation's thread (a new one after a start) waits for
  // the clock.
  bool Settle() {
    std::unique_lock<std::mutex> g(m_);
    bool ok = waited_.wait_for(g, std::chrono::seconds(10), [&] { return waits_ > handled_; });
    handled_ = waits_;
    return ok;
  }
  // Moves the time on and waits until the animation has caught up.
  bool Advance(std::chrono::milliseconds d) {
    if (!Known() && !Settle()) return false;
    uint64_t seen = 0;
    {
      // The animation's own lock: its thread stands in the wait, so the
      // notification cannot fall between its look at the time and its wait.
      std::unique_lock<std::mutex> anim(*animMu_);
      std::lock_guard<std::mutex> g(m_);
      now_ += d;
      seen = waits_;
      animCv_->notify_all();
    }
    std::unique_lock<std::mutex> g(m_);
    bool ok = waited_.wait_for(g, std::chrono::seconds(10), [&] { return waits_ > seen; });
    handled_ = waits_;
    return ok;
  }

 private:
  bool Known() {
    std::lock_guard<std::mutex> g(m_);
    return animMu_ != nullptr;
  }

  std::mutex m_;
  std::condition_variable waited_;
  time_point now_{};
  std::mutex* animMu_ = nullptr;
  std::condition_variable* animCv_ = nullptr;
  uint64_t waits_ = 0;
  uint64_t handled_ = 0;
};

}  // namespace kestro::test_support
