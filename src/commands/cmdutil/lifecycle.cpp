/*
 * Lets the main thread block until a run's outcome is known, while other threads report events
 * under one mutex and wake it through one condition variable. Wait ranks those events: a signal
 * comes first, then the worker's status, and an exit notification alone only starts a bounded wait
 * for that status.
 */
#include "commands/cmdutil/lifecycle.hpp"

namespace kestro::commands::cmdutil {

using namespace std::chrono_literals;

void Lifecycle::Send() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Repeated sends collapse into one, and a send after Close is dropped.
    if (closed_ || exitSent_) return;
    exitSent_ = true;
  }
  cv_.notify_all();
}

void Lifecycle::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
}

void Lifecycle::WorkerStarted() {
  std::lock_guard<std::mutex> lk(mu_);
  started_ = true;
  startedAt_ = std::chrono::steady_clock::now();
}

void Lifecycle::WorkerDone(int status, bool helpOnly) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    workerDone_ = true;
    status_ = status;
    helpOnly_ = helpOnly;
  }
  cv_.notify_all();
}

void Lifecycle::Signal() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    signal_ = true;
  }
  cv_.notify_all();
}

int Lifecycle::Wait(bool helpMode, bool& signalled) {
  std::unique_lock<std::mutex> lk(mu_);
  signalled = false;
  cv_.wait(lk, [&] { return signal_ || workerDone_ || exitSent_; });
  if (signal_) {
    signalled = true;
    return 0;
  }
  // If the worker is still running after 10 s, the run ends with status 0.
  if (exitSent_ && !workerDone_) {
    // The handler that sent it is returning; its outcome (a reported error
    // means status 1) decides. A stuck worker cannot hold the process.
    cv_.wait_for(lk, 10s, [&] { return signal_ || workerDone_; });
    if (signal_) {
      signalled = true;
      return 0;
    }
    if (!workerDone_) return 0;
  }
  if (status_ != 0) return status_;
  if (helpMode && helpOnly_ && started_) {
    // The pause counts from the worker's start: one done after 30 ms leaves about 70 ms, one done
    // after 150 ms leaves none.
    auto deadline = startedAt_ + 100ms;
    cv_.wait_until(lk, deadline, [&] { return signal_; });
    if (signal_) {
      signalled = true;
      return 0;
    }
  }
  return 0;
}

}  // namespace kestro::commands::cmdutil
