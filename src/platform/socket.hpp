// Sockets of the local callback server: listening options, why a bind
// failed, and the reads and writes of its connections; and the sockets the
// HTTP client opens itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestro::platform {

// Lets the port be bound again right after an earlier run, but never by a
// second listener at the same time: a port in use must fail to bind.
void ListenSocketOptions(std::intptr_t sock);

// Why a listening socket could not be bound.
enum class BindFailure {
  InUse,         // another socket holds the address
  NotAvailable,  // the machine has no such address (no IPv6, for one)
  Other,
};

// Forgets the last socket error, so that a failure which sets none is seen
// as such by LastBindFailure.
void ClearSocketError();
// The last socket error after a failed bind; NotAvailable when none was set
// (the address could not even be looked up).
BindFailure LastBindFailure();
// Why the last bind failed, in the words of this system's other errors. On
// Windows the reason is the socket library's own error, not errno's (which
// stays "success" there), and a port held by another program reads
// "address already in use" as elsewhere, however Windows refuses it.
std::string LastBindErrorText();

// Waits until the socket can be read (write: written); 1 when it can, 0
// when timeoutMs passed first, -1 on an error.
int WaitSocket(std::intptr_t sock, bool write, int timeoutMs);
// One read: the number of bytes, 0 at the end of the stream, -1 on an error.
long RecvSome(std::intptr_t sock, char* buf, size_t len);
// One write, never raising SIGPIPE: the number of bytes or -1.
long SendSome(std::intptr_t sock, const char* buf, size_t len);
// Ends the sending side; the peer reads the end of the stream.
void ShutdownWrite(std::intptr_t sock);
void CloseSocket(std::intptr_t sock);

// A new socket as socket(2) makes it; -1 when the system gives none.
std::intptr_t OpenSocket(int family, int type, int protocol);

}  // namespace kestro::platform
