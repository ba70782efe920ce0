#if defined(_WIN32)
#include "platform/thread.hpp"

#include <system_error>
#include <thread>

namespace kestro::platform {

// The library's thread serves here: Windows reserves a thread's stack and
// commits its pages only as it grows.
struct WorkerThread::Impl {
  std::thread t;
};

void WorkerThread::Free::operator()(Impl* p) const { delete p; }

Result<WorkerThread> WorkerThread::Start(std::function<void()> fn) {
  std::unique_ptr<Impl, Free> impl(new Impl);
  try {
    impl->t = std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Fail(model::Errorf("start a thread: {}", e.what()));
  }
  WorkerThread t;
  t.impl_ = std::move(impl);
  return t;
}

void WorkerThread::Join() {
  if (!impl_) return;
  if (impl_->t.joinable()) impl_->t.join();
  impl_.reset();
}

void WorkerThread::Detach() {
  if (!impl_) return;
  if (impl_->t.joinable()) impl_->t.detach();
  impl_.reset();
}

}  // namespace kestro::platform
#endif
