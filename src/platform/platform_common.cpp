// The parts of the platform layer that read the same everywhere.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/platform.hpp"

namespace kestro::platform {

std::string LastErrorText() {
  std::string t = std::strerror(errno);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z')) t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

void ExitNow(int status) {
  std::cout.flush();
  std::cerr.flush();
  // Only the output streams: flushing every stream would wait for the lock
  // of standard input, which a command blocked on a prompt still holds.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace kestro::platform
