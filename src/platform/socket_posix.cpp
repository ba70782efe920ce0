#if !defined(_WIN32)
#include "platform/socket.hpp"

#include <sys/socket.h>

namespace kestro::platform {

void ListenSocketOptions(std::intptr_t sock) {
  int yes = 1;
  // SO_REUSEADDR only: SO_REUSEPORT would let two processes share the port.
  setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace kestro::platform
#endif
