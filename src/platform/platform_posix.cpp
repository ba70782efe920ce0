#if !defined(_WIN32)
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <thread>

#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/thread.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace kestro::platform {

namespace fs = std::filesystem;

namespace {

// Tries for an exclusive flock() until the deadline, with short pauses.
// EWOULDBLOCK is the one answer worth waiting on; any other means the file
// system does not lock, and waiting would change nothing.
enum class Locked { Yes, Busy, Unsupported };
Locked FlockFor(int fd, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Locked::Yes;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Locked::Unsupported;
    if (std::chrono::steady_clock::now() >= deadline) return Locked::Busy;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// How long a log record waits for another writer before it goes ahead
// alone: a record takes microseconds, so only a stopped process holds it.
constexpr std::chrono::milliseconds kAppendTurnWait{2000};

}  // namespace

Err AppendWhole(const std::string& path, std::string_view data, unsigned mode) {
  return AppendWholeFrom(
      path, [data](const AppendPiece& put) { put(data); }, mode);
}

Err AppendWholeFrom(const std::string& path, const std::function<void(const AppendPiece&)>& write, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode & 07777);
  if (fd < 0) return model::Errorf("open {}: {}", path, LastErrorText());
  // Writers take turns, so the length read below is where this record
  // starts and cutting back to it removes only this record.
  bool locked = FlockFor(fd, kAppendTurnWait) == Locked::Yes;
  struct stat st {};
  bool known = ::fstat(fd, &st) == 0;
  // A file kept owner-only (the log may hold values of secrets) is narrowed
  // to that even when an earlier version created it readable by others.
  if (known && (mode & 077) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, mode & 07777);
  const off_t start = known ? st.st_size : -1;
  size_t off = 0;
  Err err;
  write([&](std::string_view data) {
    for (size_t done = 0; !err && done < data.size();) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = model::Errorf("write {}: {}", path, n < 0 ? LastErrorText() : ErrnoText(ENOSPC));
        break;
      }
      done += static_cast<size_t>(n);
      off += static_cast<size_t>(n);
    }
    return !err;
  });
  if (err && off > 0 && start >= 0) {
    // Part of the record is in the file: cut it off again, unless another
    // writer that did not wait its turn has appended since.
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_size == start + static_cast<off_t>(off)) (void)::ftruncate(fd, start);
  }
  if (locked) ::flock(fd, LOCK_UN);
  ::close(fd);
  return err;
}

static struct tm LocalNow(struct timespec* tsOut) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (tsOut) *tsOut = ts;
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  return tm;
}

std::optional<std::tm> LocalTime(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

static std::string ZoneOffset(const struct tm& tm, bool zForUTC) {
  long off = tm.tm_gmtoff;
  if (off == 0 && zForUTC) return "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::string NowRFC3339() {
  struct tm tm = LocalNow(nullptr);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ZoneOffset(tm, true));
}

std::string NowForFileName() {
  struct tm tm = LocalNow(nullptr);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}.{:02d}.{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string NowFullText() {
  struct timespec ts;
  struct tm tm = LocalNow(&ts);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:09d} {} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec, ZoneOffset(tm, false),
                     tm.tm_zone ? tm.tm_zone : "");
}

Result<std::string> HomeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return std::string(h);
#if !KESTRO_STATIC_BUILD
  // The password database goes through the C library's NSS modules, which a static program
  // cannot load on another system; there HOME is the only source.
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
#endif
  return Fail(model::New("$HOME is not defined"));
}

Result<std::string> ExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Fail(model::New("cannot determine the program's path"));
  std::error_code ec;
  auto p = fs::weakly_canonical(buf.c_str(), ec);
  return ec ? std::string(buf.c_str()) : p.string();
#else
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(model::Errorf("cannot determine the program's path: {}", ErrorText(ec)));
  // Once the file is gone from its name (removed, or replaced by another),
  // the system adds this mark to the name it had: that name is still where
  // the program was installed.
  std::string path = p.string();
  constexpr std::string_view kGone = " (deleted)";
  if (path.size() > kGone.size() && path.compare(path.size() - kGone.size(), kGone.size(), kGone) == 0) {
    struct stat named {
    }, self{};
    bool isNamed = ::stat(path.c_str(), &named) == 0 && ::stat("/proc/self/exe", &self) == 0 &&
                   named.st_dev == self.st_dev && named.st_ino == self.st_ino;
    if (!isNamed) path.resize(path.size() - kGone.size());
  }
  return path;
#endif
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

int TerminalColumns(int fd) {
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

bool TerminalEchoesControlKeys(int fd) {
  struct termios t {};
  if (tcgetattr(fd, &t) != 0) return false;
#if defined(ECHOCTL)
  return (t.c_lflag & ECHO) && (t.c_lflag & ECHOCTL);
#else
  return (t.c_lflag & ECHO) != 0;
#endif
}

Err OpenBrowser(const std::string& url) {
  std::string opener;
  if (const char* b = std::getenv("BROWSER"); b && *b) {
    opener = b;
  } else {
#if defined(__APPLE__)
    opener = "open";
#else
    opener = "xdg-open";
#endif
  }
  // The address is handed over as one argument, never through a shell, so no
  // character in it can change what runs.
  pid_t pid = fork();
  if (pid < 0) return model::Errorf("fork: {}", LastErrorText());
  if (pid == 0) {
    // Detach from our terminal's output so the browser's chatter does not mix
    // with the program's own.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    execlp(opener.c_str(), opener.c_str(), url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // An opener hands the page to the browser and ends: any status but 0
  // means no page was opened (xdg-open ends with 3 on a machine without a
  // desktop, 127 stands for a missing program). One that is still running
  // after a while is the browser itself, which has the page; a background
  // reaper waits for it.
  const auto deadline = std::chrono::steady_clock::now() + kOpenerWait;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(st) && WEXITSTATUS(st) == 127)
        return model::Errorf("exec: \"{}\": executable file not found in $PATH", opener);
      if (WIFEXITED(st) && WEXITSTATUS(st) != 0) return model::Errorf("{}: exit status {}", opener, WEXITSTATUS(st));
      if (WIFSIGNALED(st)) return model::Errorf("{}: signal: {}", opener, strsignal(WTERMSIG(st)));
      return nullptr;
    }
    if (r < 0) return nullptr;
    if (std::chrono::steady_clock::now() >= deadline) break;
    usleep(20 * 1000);
  }
  std::thread([pid] {
    int st = 0;
    waitpid(pid, &st, 0);
  }).detach();
  return nullptr;
}

static std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng(std::random_device{}() ^ (uint64_t)getpid());
  return fmt::format("{:016x}", rng());
}

// The hidden sibling a file is written to before it is renamed over `name`.
// Appended piece by piece: GCC 12 warns (-Wstringop-overflow, a false
// positive) when it inlines `"." + std::string&&`.
static std::string HiddenTempName(const std::string& name) {
  std::string tmp = ".";
  tmp += name;
  tmp += ".tmp-";
  tmp += RandomSuffix();
  return tmp;
}

// Writes all of data and flushes it to the disk; errors name the target.
static Err WriteAndSync(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return model::Errorf("write {}: {}", path, LastErrorText());
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return model::Errorf("sync {}: {}", path, LastErrorText());
  return nullptr;
}

static void SyncFolder(const fs::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

#if defined(O_TMPFILE)
// Writes through a file that has no name until it is complete, so a process
// killed mid-write leaves nothing behind: no stray copy of the settings (and
// their token), no extra file in a project that is published later. Returns
// nothing, having changed nothing, where the folder's file system or a
// missing /proc does not allow it; the caller then uses a named temporary
// file. Otherwise the outcome of the write: null on success.
static std::optional<Err> WriteUnnamed(const fs::path& dir, const std::string& path, std::string_view data,
                                       unsigned mode, bool mustNotExist, FileMode rule) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 07777);
  if (fd < 0) return std::nullopt;
  if (rule == FileMode::Exact) fchmod(fd, mode & 07777);
  if (Err err = WriteAndSync(fd, data, path)) {
    ::close(fd);
    return err;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // A new file is linked under its own name: linkat() fails when the name
  // exists, so a file created meanwhile wins. A replacement is linked under a
  // temporary name (which exists only until the rename below) and renamed over.
  std::string tmp = mustNotExist ? path : (dir / HiddenTempName(fs::path(path).filename().string())).string();
  int rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW);
  int saved = errno;
  ::close(fd);
  if (rc != 0) {
    if (saved == ENOENT) return std::nullopt;
    errno = saved;
    return model::Errorf("open {}: {}", path, LastErrorText());
  }
  if (!mustNotExist && ::rename(tmp.c_str(), path.c_str()) != 0) {
    Err err = model::Errorf("rename {}: {}", path, LastErrorText());
    ::unlink(tmp.c_str());
    return err;
  }
  SyncFolder(dir);
  return Err();
}
#endif

Result<std::string> ResolveLinks(const std::string& path) {
  fs::path cur(path);
  // As many hops as the system itself follows before it reports a loop.
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur.string();
    std::string buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(model::Errorf("readlink {}: {}", cur.string(), LastErrorText()));
    if (static_cast<size_t>(n) >= buf.size())
      return Fail(model::Errorf("readlink {}: link changed while read", cur.string()));
    fs::path target(buf.substr(0, static_cast<size_t>(n)));
    cur = target.is_absolute() ? target : cur.parent_path() / target;
  }
  return Fail(model::Errorf("open {}: {}", path, ErrnoText(ELOOP)));
}

Err WriteFileAtomic(const std::string& linkPath, std::string_view data, unsigned mode, bool mustNotExist,
                    FileMode rule) {
  // A link (a shared manifest, a dotfile manager's settings) stays a link:
  // the file it leads to is the one replaced.
  auto resolved = ResolveLinks(linkPath);
  if (!resolved) return resolved.error();
  const std::string& path = *resolved;
  fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
#if defined(O_TMPFILE)
  if (auto written = WriteUnnamed(dir, path, data, mode, mustNotExist, rule)) return *written;
#endif
  std::string tmp = (dir / HiddenTempName(target.filename().string())).string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (fd < 0) return model::Errorf("open {}: {}", path, LastErrorText());
  // An exact mode is neither widened nor narrowed by the umask.
  if (rule == FileMode::Exact) fchmod(fd, mode & 07777);
  if (Err e = WriteAndSync(fd, data, path)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::close(fd) != 0) {
    std::string e = LastErrorText();
    ::unlink(tmp.c_str());
    return model::Errorf("close {}: {}", path, e);
  }
  if (mustNotExist) {
    // link() fails when the name exists, so a file created meanwhile wins.
    if (::link(tmp.c_str(), path.c_str()) != 0) {
      std::string e = LastErrorText();
      ::unlink(tmp.c_str());
      return model::Errorf("open {}: {}", path, e);
    }
    ::unlink(tmp.c_str());
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = LastErrorText();
    ::unlink(tmp.c_str());
    return model::Errorf("rename {}: {}", path, e);
  }
  // Make the rename itself durable.
  SyncFolder(dir);
  return nullptr;
}

Result<std::string> ReadFileCapped(const std::string& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(model::Errorf("open {}: {}", path, LastErrorText()));
  std::string text;
  char chunk[64 << 10];
  Err err;
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = model::Errorf("read {}: {}", path, LastErrorText());
      break;
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > maxBytes) {
      err = model::Errorf("read {}: the file is larger than {}", path, SizeLimitText(maxBytes));
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err) return Fail(err);
  return text;
}

namespace {
Err Taken(const std::string& src, const std::string& dst) {
  return std::make_shared<NameTakenError>(fmt::format("rename {} {}: {}", src, dst, ErrnoText(EEXIST)), nullptr);
}
}  // namespace

Err RenameNoReplace(const std::string& src, const std::string& dst) {
#if defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return nullptr;
  if (errno == EEXIST) return Taken(src, dst);
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return model::Errorf("rename {} {}: {}", src, dst, LastErrorText());
#endif
  // A hard link fails when the name exists, so nothing is ever replaced.
  if (::link(src.c_str(), dst.c_str()) == 0) {
    ::unlink(src.c_str());
    return nullptr;
  }
  if (errno == EEXIST) return Taken(src, dst);
  // A file system without hard links: look, then rename.
  struct stat st {};
  if (::lstat(dst.c_str(), &st) == 0) return Taken(src, dst);
  if (::rename(src.c_str(), dst.c_str()) != 0) return model::Errorf("rename {} {}: {}", src, dst, LastErrorText());
  return nullptr;
}

Err LinkNoReplace(const std::string& existing, const std::string& link) {
  if (::link(existing.c_str(), link.c_str()) == 0) return nullptr;
  const int code = errno;
  std::string text = fmt::format("link {} {}: {}", existing, link, ErrnoText(code));
  if (code == EEXIST) return std::make_shared<NameTakenError>(text, nullptr);
  return model::New(text);
}

FolderLock::~FolderLock() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));  // closing lets go of the lock
}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    handle_ = o.handle_;
    o.handle_ = kNone;
  }
  return *this;
}

namespace {

// Locks the open fd: yes, the fd kept for the lock; no, the file system
// cannot lock (the fd closed); a failure when another process held it for
// all of the wait.
Result<bool> LockOpened(int fd, const std::string& name, std::chrono::milliseconds wait) {
  const Locked got = FlockFor(fd, wait);
  if (got == Locked::Yes) return true;
  ::close(fd);
  if (got == Locked::Unsupported) return false;
  return Fail(model::Errorf("lock {}: held by another process for more than {}", name, WaitText(wait)));
}

}  // namespace

Result<FolderLock> LockFolder(const std::string& dir, std::chrono::milliseconds wait) {
  FolderLock out;
  // The folder itself is locked: nothing is added to it, a read-only folder
  // locks as well, and a lock dies with its process, so none goes stale.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;  // the caller's own access reports why
  auto held = LockOpened(fd, dir, wait);
  if (!held) return Fail(held.error());
  if (*held) out.handle_ = fd;
  return out;
}

Result<FolderLock> LockFile(const std::string& path, std::chrono::milliseconds wait) {
  FolderLock out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;  // not readable (an execute-only program): the caller goes on unlocked
  auto held = LockOpened(fd, path, wait);
  if (!held) return Fail(held.error());
  if (*held) out.handle_ = fd;
  return out;
}

Err SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return model::Errorf("open {}: {}", path, LastErrorText());
  if (::fsync(fd) != 0) {
    std::string e = LastErrorText();
    ::close(fd);
    return model::Errorf("sync {}: {}", path, e);
  }
  ::close(fd);
  return nullptr;
}

Err ReplaceFile(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) != 0) return model::Errorf("rename {} {}: {}", src, dst, LastErrorText());
  return nullptr;
}

void HandleTerminationSignals(std::function<void(bool fromKeyboard)> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal (or a hung-up session) ends the run like a
  // termination: left to its default, it killed the process without the
  // clean-ups, and temporary files stayed behind.
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto watch = [set, onSignal = std::move(onSignal)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    onSignal(sig == SIGINT);
  };
  // It only waits and hands the signal on: a small stack starts it sooner.
  if (auto t = WorkerThread::Start(watch)) {
    t->Detach();
  } else {
    std::thread(std::move(watch)).detach();
  }
}

void StartUp() {
  // Linux tells later which file runs, but not under an emulator (qemu-user),
  // and elsewhere nothing does: what the program's name leads to is noted now.
  if (auto self = ExecutablePath()) RememberRunningProgram(*self);
}

Err NarrowToOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return model::Errorf("stat {}: {}", path, LastErrorText());
  if ((st.st_mode & 077) == 0) return nullptr;
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0) return model::Errorf("chmod {}: {}", path, LastErrorText());
  return nullptr;
}

bool NativeTrustStore() { return false; }

unsigned AvailableCpus() {
  unsigned n = 0;
#if defined(__linux__)
  // A fixed set covers 1024 processors; a machine with more fails the call
  // and falls back to the count of the machine's.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  // The quota of the process's cgroup and of every cgroup above it: the
  // smallest holds. Each file is a line; the path has a bounded number of
  // levels, as every walk here.
  constexpr std::size_t kSmallFile = 4096;
  constexpr int kMaxLevels = 64;
  auto groups = ReadFileCapped("/proc/self/cgroup", kSmallFile);
  std::optional<std::string> path = groups ? UnifiedCgroupPath(*groups) : std::nullopt;
  for (int level = 0; path && level < kMaxLevels; ++level) {
    std::string file = "/sys/fs/cgroup" + (*path == "/" ? std::string() : *path) + "/cpu.max";
    if (auto limit = ReadFileCapped(file, kSmallFile)) {
      if (auto cpus = CpusOfQuota(*limit); cpus && (n == 0 || *cpus < n)) n = *cpus;
    }
    if (*path == "/") break;
    auto slash = path->rfind('/');
    *path = slash == 0 ? "/" : path->substr(0, slash);
  }
#endif
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::max(n, 1u);
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void TuneAllocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // One heap for every thread. By default each thread that allocates gets an
  // arena of its own, which keeps what was freed into it: the archiver's
  // workers allocate each file's stream and the writer frees it, so every
  // worker's arena held its own high-water mark (5 MiB more on 15 cores).
  // The threads allocate a few times per file, which one lock serves.
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace kestro::platform
#endif
