// Worker threads with a small stack. The system's default stack (8 MiB on
// Linux) makes a thread several times slower to start and to end, which a
// short archive or extraction pays for every worker it starts.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "model/errors.hpp"

namespace kestro::platform {

// For code of this program's own whose depth is bounded (no recursion over
// outside data): the archiver's and extractor's workers, the ignore-file
// readers, the signal watcher.
inline constexpr std::size_t kWorkerStack = 256 << 10;

class WorkerThread {
 public:
  WorkerThread() = default;
  // Joins a thread that was neither joined nor detached.
  ~WorkerThread() { Join(); }
  WorkerThread(WorkerThread&& o) noexcept = default;
  WorkerThread& operator=(WorkerThread&& o) noexcept {
    if (this != &o) {
      Join();
      impl_ = std::move(o.impl_);
    }
    return *this;
  }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs fn on a new thread; an error when the system has none to give.
  static Result<WorkerThread> Start(std::function<void()> fn);

  bool Joinable() const { return impl_ != nullptr; }
  void Join();
  void Detach();

 private:
  struct Impl;
  struct Free {
    void operator()(Impl* p) const;
  };
  std::unique_ptr<Impl, Free> impl_;
};

}  // namespace kestro::platform
