// Everything that differs between Linux, macOS and Windows lives behind this
// header: home folder, own executable, terminals, signals, browser, files.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/errors.hpp"

namespace kestro::platform {

// $HOME on POSIX, %USERPROFILE% on Windows; an error when neither is known.
Err HomeDir(std::string& out);

// The running program's own file as the operating system reports it.
Err ExecutablePath(std::string& out);

bool IsTerminal(int fd);

// The width in cells of the terminal behind fd, as it is now; 0 when fd is no
// terminal or the width cannot be told.
int TerminalColumns(int fd);

// Whether the terminal behind fd shows control keys it receives as text
// ("^C"), which then stands where the cursor was.
bool TerminalEchoesControlKeys(int fd);

// Opens a web page with $BROWSER when set, else the system's opener. Fails
// when the opener cannot be started or ends with a status other than 0
// within kOpenerWait; one still running then counts as the browser itself.
// May take that long: call it where waiting does no harm.
Err OpenBrowser(const std::string& url);
inline constexpr std::chrono::seconds kOpenerWait{10};

// Writes a file whole or not at all: a temporary file in the same folder,
// flushed, then renamed over the target. With mustNotExist the call fails
// when the target appeared meanwhile. The file gets the given mode.
Err WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool mustNotExist = false);

// Renames src over dst in one step (replacing dst).
Err ReplaceFile(const std::string& src, const std::string& dst);

// Flushes a file's contents to the disk.
Err SyncFile(const std::string& path);

// Blocks the interrupt and terminate signals in the calling thread and in the
// threads it starts later, and runs onSignal on a thread of its own when one
// arrives; fromKeyboard tells an interrupt (Ctrl+C, Ctrl+Break) from a
// termination. Call once, before starting other threads.
void HandleTerminationSignals(std::function<void(bool fromKeyboard)> onSignal);

// Ends the process at once with flushed standard streams, without running
// static destructors under live threads.
[[noreturn]] void ExitNow(int status);

// Text of the last system error (errno), in lower case like "permission denied".
std::string LastErrorText();

// Appends data to a file with one write, so records of concurrent writers
// never interleave; creates the file with the mode when missing.
Err AppendWhole(const std::string& path, std::string_view data, unsigned mode);

// Current local time as RFC 3339 with whole seconds and the zone offset
// ("Z" for UTC).
std::string NowRFC3339();

// Current local time for file names: 2006-01-02T15.04.05.
std::string NowForFileName();

// Current local time's full text with nanoseconds and zone.
std::string NowFullText();

// Prepares the process once, first thing in main: on Windows the console's
// UTF-8 output and colour, and the removal of program copies that an earlier
// update moved aside. Nothing to do elsewhere.
void StartUp();

// Whether TLS verifies with the operating system's own certificate store
// (Windows) rather than OpenSSL's files, when SSL_CERT_FILE and SSL_CERT_DIR
// name none.
bool NativeTrustStore();

// The certificate authorities TLS verifies with, as a bundle file and a folder of hashed
// certificates (either may be empty). SSL_CERT_FILE and SSL_CERT_DIR, when either is set, are
// all there is. Otherwise, on Linux and macOS, the first bundle found among the places the
// distributions keep theirs, and /etc/ssl/certs when it is a folder: a program that runs on
// any distribution cannot rely on the path its TLS library was built with. Windows finds no
// file and uses its own store (NativeTrustStore). `root` is put in front of the usual places
// (tests only).
struct TrustStore {
  std::string file;
  std::string dir;
};
TrustStore FindTrustStore(const std::string& root = "");

// Keeps freed memory in the process instead of handing it back at once.
// Archiving allocates and frees a compressor state of about 300 KiB per
// entry; with the C library's defaults each one is a fresh mapping whose
// pages fault in again, which costs more system time than the compression.
void TuneAllocator();

}  // namespace kestro::platform
