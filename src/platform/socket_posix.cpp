/*
 * Implements the socket calls on POSIX descriptors, narrowing the intptr_t handle to int for the
 * system. Bind failures travel through errno: it is cleared before the attempt, and kind and text
 * must be read before another call overwrites it.
 */
#if !defined(_WIN32)
#include "platform/socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.hpp"

namespace kestro::platform {

void ListenSocketOptions(std::intptr_t sock) {
  int yes = 1;
  // SO_REUSEADDR only: SO_REUSEPORT would let two processes share the port.
  setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

void ClearSocketError() { errno = 0; }

std::string LastBindErrorText() { return LastErrorText(); }

BindFailure LastBindFailure() {
  switch (errno) {
    case EADDRINUSE:
      return BindFailure::InUse;
    case 0:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
      return BindFailure::NotAvailable;
    default:
      return BindFailure::Other;
  }
}

int WaitSocket(std::intptr_t sock, bool write, int timeoutMs) {
  pollfd p{static_cast<int>(sock), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int r;
  do {
    // A negative timeout would make poll wait without end, so it becomes 0, which returns at once.
    // A retry after a signal starts the full timeout again.
    r = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  } while (r < 0 && errno == EINTR);
  // A hang-up or socket error also counts as ready, so 1 does not promise that the next read or
  // write succeeds.
  return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

long RecvSome(std::intptr_t sock, char* buf, size_t len) {
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(sock), buf, len, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long SendSome(std::intptr_t sock, const char* buf, size_t len) {
#if defined(MSG_NOSIGNAL)
  const int flags = MSG_NOSIGNAL;
#else
  const int flags = 0;  // macOS: the process ignores SIGPIPE for sockets via SO_NOSIGPIPE
  int yes = 1;
  setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof(yes));
#endif
  ssize_t n;
  do {
    // May take fewer than len bytes, so the caller goes on from the returned count.
    n = ::send(static_cast<int>(sock), buf, len, flags);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

void ShutdownWrite(std::intptr_t sock) { ::shutdown(static_cast<int>(sock), SHUT_WR); }

void CloseSocket(std::intptr_t sock) { ::close(static_cast<int>(sock)); }

std::intptr_t OpenSocket(int family, int type, int protocol) { return ::socket(family, type, protocol); }

}  // namespace kestro::platform
#endif
