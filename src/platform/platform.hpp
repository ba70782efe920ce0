// Everything that differs between Linux, macOS and Windows lives behind this
// header: home folder, own executable, terminals, signals, browser, files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "model/errors.hpp"

namespace kestro::platform {

// $HOME on POSIX, %USERPROFILE% on Windows; an error when neither is known.
Result<std::string> HomeDir();

// The running program's own file as the operating system reports it.
Result<std::string> ExecutablePath();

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

// How WriteFileAtomic sets the mode of the file it writes.
enum class FileMode {
  Exact,  // exactly the given bits (a file of secrets: 0600 whatever the umask)
  Umask,  // the given bits narrowed by the process's umask, as a new file of any tool
};

// Writes a file whole or not at all: a temporary file in the target's
// folder, flushed, then renamed over the target. With mustNotExist the call
// fails when the target appeared meanwhile. A path that is a symbolic link
// is written through: the file it leads to is replaced and the link stays.
Err WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool mustNotExist = false,
                    FileMode rule = FileMode::Exact);

// The file a path leads to after following every symbolic link (relative
// links from the folder that holds them), also when that file does not
// exist yet; the path itself when it is no link. Fails on a loop.
Result<std::string> ResolveLinks(const std::string& path);

// Reads a whole file of at most maxBytes. Every failure is an error, also
// one that only shows while reading (a folder, an I/O error midway):
// "open <path>: <reason>", "read <path>: <reason>".
Result<std::string> ReadFileCapped(const std::string& path, std::size_t maxBytes);

// Renames src to dst unless dst exists; then nothing is renamed and the
// error is a NameTakenError (see NameTaken).
Err RenameNoReplace(const std::string& src, const std::string& dst);

// Gives an existing file a second name (a hard link) unless something has
// that name already; then the error is a NameTakenError. Fails on a file
// system without hard links.
Err LinkNoReplace(const std::string& existing, const std::string& link);

// An exclusive lock shared with other processes, held until destroyed (or
// until the process ends, however it ends: the system releases it).
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  FolderLock(FolderLock&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  FolderLock& operator=(FolderLock&& o) noexcept;
  bool Held() const { return handle_ != kNone; }

 private:
  friend Result<FolderLock> LockFolder(const std::string& dir, std::chrono::milliseconds wait);
  friend Result<FolderLock> LockFile(const std::string& path, std::chrono::milliseconds wait);
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;  // a descriptor (POSIX) or a HANDLE (Windows)
};

// Takes the lock of a folder, waiting at most `wait` for another process to
// let go of it. Fails with "lock <dir>: held by another process for more
// than N s" after that. Where the file system cannot lock at all, the lock
// returned is not held.
Result<FolderLock> LockFolder(const std::string& dir, std::chrono::milliseconds wait);

// The same for one file, which is neither changed nor kept from being read
// or replaced: its own lock on POSIX (so a file put in its place is not
// locked), a hidden "<path>.lock" beside it on Windows, deleted with the
// lock. Fails with "lock <path>: held by another process for more than N s";
// where the file cannot be opened or the file system cannot lock, the lock
// returned is not held.
Result<FolderLock> LockFile(const std::string& path, std::chrono::milliseconds wait);

// Renames src over dst in one step (replacing dst).
Err ReplaceFile(const std::string& src, const std::string& dst);

// Flushes a file's contents to the disk.
Err SyncFile(const std::string& path);

// Blocks the interrupt, terminate and hang-up signals in the calling thread
// and in the threads it starts later, and runs onSignal on a thread of its
// own when one arrives; fromKeyboard tells an interrupt (Ctrl+C, Ctrl+Break)
// from a termination (SIGTERM, a closed terminal or console). Call once,
// before starting other threads.
void HandleTerminationSignals(std::function<void(bool fromKeyboard)> onSignal);

// Ends the process at once with flushed standard streams, without running
// static destructors under live threads.
[[noreturn]] void ExitNow(int status);

// Text of the last system error (errno), in lower case like "permission denied".
std::string LastErrorText();
// The same for an error number and for a library's error code, so every
// system error reads alike whichever call reported it.
std::string ErrnoText(int err);
std::string ErrorText(const std::error_code& ec);
// A size limit for error texts: "16 MiB", or "1000 bytes" when not whole MiB.
std::string SizeLimitText(std::size_t bytes);
// A time limit for error texts: "10 s", or "300 ms" when not whole seconds.
std::string WaitText(std::chrono::milliseconds wait);

// Appends data to a file as one whole record or not at all: a short write
// is carried on, and a write that still fails is cut back to the file's
// previous length. Concurrent appenders (of this program) take turns, so
// records never interleave. Creates the file with the mode when missing,
// and narrows an existing file to the mode when the mode is owner-only.
Err AppendWhole(const std::string& path, std::string_view data, unsigned mode);

// The same for a record made piece by piece, too large to be built in
// memory first: write hands each piece to put as it is made, which appends
// it at once and says whether to go on (false after a failure, which cuts
// the whole record off again).
using AppendPiece = std::function<bool(std::string_view piece)>;
Err AppendWholeFrom(const std::string& path, const std::function<void(const AppendPiece&)>& write, unsigned mode);

// Takes every access of other users away from a file or folder that holds
// secrets (mode bits of group and others on POSIX; on Windows an access
// list for its owner alone), leaving the owner's own as they are. Nothing
// to do, and no change, when others have none already.
Err NarrowToOwner(const std::string& path);

// Current local time as RFC 3339 with whole seconds and the zone offset
// ("Z" for UTC).
std::string NowRFC3339();

// Current local time for file names: 2006-01-02T15.04.05.
std::string NowForFileName();

// Current local time's full text with nanoseconds and zone.
std::string NowFullText();

// The local calendar time of t; none when the system cannot convert it.
std::optional<std::tm> LocalTime(std::time_t t);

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
// All threads share one heap, so that what one frees another reuses.
void TuneAllocator();

// Hands the memory that is free inside the heap back to the system, where
// the allocator keeps it otherwise: before a step that will need much
// memory, what earlier steps left free would stay counted beside it.
void ReturnFreeMemory();

// How many processors the process can keep busy at once: those its affinity
// allows (taskset, a container's cpuset), fewer when a CPU quota (cgroup v2
// cpu.max, as `docker run --cpus` sets it) grants less time than that; at
// least 1. The processors the machine has would start more workers than can
// run, each with its own buffers.
unsigned AvailableCpus();

// The processors a cgroup v2 "cpu.max" text grants ("150000 100000": 2, its
// quota over its period rounded up); none for "max" (no limit) or a text it
// cannot read.
std::optional<unsigned> CpusOfQuota(std::string_view cpuMax);

// The process's cgroup v2 path from the text of /proc/self/cgroup (its
// "0::" line): absolute, without a trailing "/" but for the root; none when
// there is no such line or the path climbs out of what the process can see.
std::optional<std::string> UnifiedCgroupPath(std::string_view procSelfCgroup);

}  // namespace kestro::platform
