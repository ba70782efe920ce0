#if defined(_WIN32)
#include "platform/executable.hpp"

namespace kestro::platform {

bool IsNativeProgram(std::string_view head) {
  // Every Windows program begins with the "MZ" stub; the processor is named
  // further in, past the first bytes.
  return head.size() >= 2 && head[0] == 'M' && head[1] == 'Z';
}

}  // namespace kestro::platform
#endif
