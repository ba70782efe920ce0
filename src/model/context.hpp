// The running command's context: it ends when the process is told to stop,
// so waits that should give up then can watch it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kestro::model {

class Context {
 public:
  bool Done() const { return done_.load(); }
  void Cancel() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // Sleeps for d; returns false when the context ended first.
  bool Sleep(std::chrono::milliseconds d) {
    if (sleeper_) return sleeper_(d);
    std::unique_lock<std::mutex> lk(mu_);
    return !cv_.wait_for(lk, d, [&] { return done_.load(); });
  }
  // Takes the place of the real pause: tests check a pace from the durations
  // asked for instead of waiting them out. It returns what Sleep returns.
  void SetSleeper(std::function<bool(std::chrono::milliseconds)> sleeper) { sleeper_ = std::move(sleeper); }
  // The time that waits on Sleep measure themselves by. A test that replaces
  // the pause replaces this as well, so a wait that follows a deadline ends
  // when the pauses asked for add up to it, without real time passing.
  std::chrono::steady_clock::time_point Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  void SetClock(std::function<std::chrono::steady_clock::time_point()> clock) { clock_ = std::move(clock); }

 private:
  std::function<bool(std::chrono::milliseconds)> sleeper_;
  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// A notification channel of empty messages with room for one message.
class Channel {
 public:
  // Puts a message unless one is already waiting or the channel is closed;
  // never blocks. Returns whether the message was put.
  bool TrySend() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || full_) return false;
      full_ = true;
    }
    cv_.notify_all();
    return true;
  }
  enum class Got { Message, Ended, TimedOut };
  // Waits for a message until the deadline: Ended when the channel was
  // closed or the context ended first.
  Got ReceiveUntil(Context* ctx, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    while (true) {
      if (full_) {
        full_ = false;
        return Got::Message;
      }
      if (closed_ || (ctx && ctx->Done())) return Got::Ended;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Got::TimedOut;
      cv_.wait_for(lk, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(200)));
    }
  }
  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
  bool closed_ = false;
};

}  // namespace kestro::model
