// Socket options of the local callback server's listening sockets.
#pragma once

#include <cstdint>

namespace kestro::platform {

// Lets the port be bound again right after an earlier run, but never by a
// second listener at the same time: a port in use must fail to bind.
void ListenSocketOptions(std::intptr_t sock);

}  // namespace kestro::platform
