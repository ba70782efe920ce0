#if defined(_WIN32)
#include <winsock2.h>

#include "platform/socket.hpp"

namespace kestro::platform {

void ListenSocketOptions(std::intptr_t sock) {
  // On Windows SO_REUSEADDR lets another process bind the same port and take
  // the sign-in callback; an exclusive bind makes a port in use fail instead.
  BOOL yes = TRUE;
  setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof(yes));
}

}  // namespace kestro::platform
#endif
