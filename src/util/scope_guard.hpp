#pragma once
// Work that must happen on every way out of a scope.

#include <functional>
#include <utility>

namespace kestro::util {

// Runs its work when it goes out of scope, unless the work was handed over
// to someone else with Release. Moving it hands the work to the new object.
class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()> work) : work_(std::move(work)) {}
  ~ScopeGuard() {
    if (work_) work_();
  }
  ScopeGuard(ScopeGuard&& o) noexcept : work_(std::exchange(o.work_, nullptr)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard& operator=(ScopeGuard&&) = delete;

  // The work is no longer done here.
  void Release() { work_ = nullptr; }

 private:
  std::function<void()> work_;
};

}  // namespace kestro::util
