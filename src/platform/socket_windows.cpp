#if defined(_WIN32)
#include <winsock2.h>

#include "platform/socket.hpp"
#include "platform/windows_text.hpp"

namespace kestro::platform {

void ListenSocketOptions(std::intptr_t sock) {
  // On Windows SO_REUSEADDR lets another process bind the same port and take
  // the sign-in callback; an exclusive bind makes a port in use fail instead.
  BOOL yes = TRUE;
  setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof(yes));
}

void ClearSocketError() { WSASetLastError(0); }

BindFailure LastBindFailure() {
  switch (WSAGetLastError()) {
    // An exclusively bound address answers "access denied" to a second bind.
    case WSAEADDRINUSE:
    case WSAEACCES:
      return BindFailure::InUse;
    case 0:
    case WSAEADDRNOTAVAIL:
    case WSAEAFNOSUPPORT:
    case WSAEPROTONOSUPPORT:
      return BindFailure::NotAvailable;
    default:
      return BindFailure::Other;
  }
}

std::string LastBindErrorText() {
  int code = WSAGetLastError();
  // The C library here has no texts for the socket errors.
  if (LastBindFailure() == BindFailure::InUse) return "address already in use";
  if (code == 0) return "cannot assign requested address";
  return win::ErrorText(static_cast<DWORD>(code));
}

int WaitSocket(std::intptr_t sock, bool write, int timeoutMs) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(sock);
  p.events = write ? POLLWRNORM : POLLRDNORM;
  int r = WSAPoll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  return r == SOCKET_ERROR ? -1 : (r == 0 ? 0 : 1);
}

long RecvSome(std::intptr_t sock, char* buf, size_t len) {
  int n = ::recv(static_cast<SOCKET>(sock), buf, static_cast<int>(len > 0x7fffffff ? 0x7fffffff : len), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long SendSome(std::intptr_t sock, const char* buf, size_t len) {
  int n = ::send(static_cast<SOCKET>(sock), buf, static_cast<int>(len > 0x7fffffff ? 0x7fffffff : len), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void ShutdownWrite(std::intptr_t sock) { ::shutdown(static_cast<SOCKET>(sock), SD_SEND); }

void CloseSocket(std::intptr_t sock) { ::closesocket(static_cast<SOCKET>(sock)); }

std::intptr_t OpenSocket(int family, int type, int protocol) {
  SOCKET s = ::socket(family, type, protocol);
  return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}

}  // namespace kestro::platform
#endif
