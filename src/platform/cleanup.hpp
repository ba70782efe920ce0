// Work to do however the process ends: temporary files to remove, the
// terminal cursor to show again. The process's exit paths run the list.
#pragma once

#include <functional>

namespace kestro::platform {

// Registers fn; the id takes it off the list again.
int AddCleanup(std::function<void()> fn);
void RemoveCleanup(int id);
// Runs every registered clean-up once, the latest first, and empties the
// list. It waits for every CleanupHold taken, and grants none from then on:
// whatever a clean-up takes away is not made again behind its back.
void RunCleanups();
// Grants holds again after RunCleanups, for a process that goes on after it
// (a test of the exit path).
void ReopenAfterCleanups();

// Held while something is made that a registered clean-up takes away again
// (a temporary file, a file moved aside and its way back): the exit
// clean-ups run before the hold is granted or after it is given back, never
// in between. Hold it for the making alone, and take no second one while
// holding it.
class CleanupHold {
 public:
  CleanupHold();
  ~CleanupHold();
  CleanupHold(const CleanupHold&) = delete;
  CleanupHold& operator=(const CleanupHold&) = delete;
  // False once the exit clean-ups have begun: the process is ending, and
  // nothing is to be made.
  explicit operator bool() const { return granted_; }

 private:
  bool granted_ = false;
};

}  // namespace kestro::platform
