// How a run ends: the main thread waits for the first of the exit
// notification, the worker's end, a signal, or the help pause.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestro::commands::cmdutil {

class Lifecycle {
 public:
  // The exit notification (room for one message; never blocks).
  void Send();
  void Close();
  // The worker finished running the command tree.
  void WorkerDone(int status, bool helpOnly);
  void Signal();
  void WorkerStarted();

  // Blocks until the run's end is decided; returns the exit status, and
  // sets signalled when a signal ended the run.
  int Wait(bool helpMode, bool& signalled);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool exitSent_ = false;
  bool closed_ = false;
  bool workerDone_ = false;
  bool helpOnly_ = false;
  int status_ = 0;
  bool signal_ = false;
  bool started_ = false;
  std::chrono::steady_clock::time_point startedAt_;
};

}  // namespace kestro::commands::cmdutil
