#include "platform/cleanup.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace kestro::platform {

namespace {
std::mutex cleanupMu;
std::map<int, std::function<void()>>& Cleanups() {
  static auto* m = new std::map<int, std::function<void()>>();
  return *m;
}
int nextCleanup = 1;

// Never destroyed: threads may still take holds while the process ends.
std::shared_mutex& Gate() {
  static auto* g = new std::shared_mutex();
  return *g;
}
bool closed = false;  // under Gate()
}  // namespace

int AddCleanup(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(cleanupMu);
  int id = nextCleanup++;
  Cleanups()[id] = std::move(fn);
  return id;
}

void RemoveCleanup(int id) {
  std::lock_guard<std::mutex> lk(cleanupMu);
  Cleanups().erase(id);
}

void RunCleanups() {
  {
    // Waits for the holds in progress; later ones are refused.
    std::unique_lock<std::shared_mutex> gate(Gate());
    closed = true;
  }
  std::map<int, std::function<void()>> todo;
  {
    std::lock_guard<std::mutex> lk(cleanupMu);
    todo.swap(Cleanups());
  }
  for (auto it = todo.rbegin(); it != todo.rend(); ++it) it->second();
}

void ReopenAfterCleanups() {
  std::unique_lock<std::shared_mutex> gate(Gate());
  closed = false;
}

CleanupHold::CleanupHold() {
  Gate().lock_shared();
  granted_ = !closed;
  if (!granted_) Gate().unlock_shared();
}

CleanupHold::~CleanupHold() {
  if (granted_) Gate().unlock_shared();
}

}  // namespace kestro::platform
