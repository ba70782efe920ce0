/*
 * Runs a function on a pthread with a small stack. Start passes it on the heap to Run, which then
 * owns it, while the WorkerThread keeps only the thread id until Join or Detach.
 */
#if !defined(_WIN32)
#include "platform/thread.hpp"

#include <limits.h>
#include <pthread.h>

#include <algorithm>

#include "platform/platform.hpp"

namespace kestro::platform {

struct WorkerThread::Impl {
  pthread_t id{};
};

namespace {

void* Run(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

void WorkerThread::Free::operator()(Impl* p) const { delete p; }

Result<WorkerThread> WorkerThread::Start(std::function<void()> fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Fail(model::Errorf("start a thread: {}", ErrnoText(rc)));
  std::size_t size = kWorkerStack;
#if defined(PTHREAD_STACK_MIN)
  // A size below the system minimum would be refused, leaving the default stack.
  size = std::max<std::size_t>(size, PTHREAD_STACK_MIN);
#endif
  pthread_attr_setstacksize(&attr, size);
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  std::unique_ptr<Impl, Free> impl(new Impl);
  int rc = pthread_create(&impl->id, &attr, Run, arg.get());
  pthread_attr_destroy(&attr);
  // The error comes as the return value, not in errno; arg is still owned here and freed.
  if (rc != 0) return Fail(model::Errorf("start a thread: {}", ErrnoText(rc)));
  arg.release();  // the thread's now
  WorkerThread t;
  t.impl_ = std::move(impl);
  return t;
}

void WorkerThread::Join() {
  if (!impl_) return;
  pthread_join(impl_->id, nullptr);
  impl_.reset();
}

void WorkerThread::Detach() {
  if (!impl_) return;
  pthread_detach(impl_->id);
  // Leaves nothing for the destructor to join, as a detached id must not be.
  impl_.reset();
}

}  // namespace kestro::platform
#endif
