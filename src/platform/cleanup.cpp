/*
 * Keeps callbacks in one mutex-guarded map under rising ids, then swaps the map out and runs them
 * from the highest id down.
 */
#include "platform/cleanup.hpp"

#include <map>
#include <mutex>

namespace kestro::platform {

namespace {
std::mutex cleanupMu;
std::map<int, std::function<void()>>& Cleanups() {
  // Never deleted, so the map outlives static destruction at exit.
  static auto* m = new std::map<int, std::function<void()>>();
  return *m;
}
int nextCleanup = 1;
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
  std::map<int, std::function<void()>> todo;
  {
    std::lock_guard<std::mutex> lk(cleanupMu);
    // Swapping first lets a callback use AddCleanup or RemoveCleanup without deadlocking on
    // cleanupMu.
    todo.swap(Cleanups());
  }
  for (auto it = todo.rbegin(); it != todo.rend(); ++it) it->second();
}

}  // namespace kestro::platform
