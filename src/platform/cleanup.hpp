// Work to do however the process ends: temporary files to remove, the
// terminal cursor to show again. The process's exit paths run the list.
#pragma once

#include <functional>

namespace kestro::platform {

// Registers fn; the id takes it off the list again.
int AddCleanup(std::function<void()> fn);
void RemoveCleanup(int id);
// Runs every registered clean-up once, the latest first, and empties the list.
void RunCleanups();

}  // namespace kestro::platform
