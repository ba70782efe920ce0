/*
 * Spawns a program with its two output streams tied to pipes, collects what it writes and reaps
 * it. One deadline, set after the spawn, bounds both the poll loop that drains the pipes and the
 * waitpid loop that follows. Failures up to the spawn come back as errors; what happens later
 * shows only in the fields of the result.
 */
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace kestro::platform {

namespace {

constexpr size_t kMaxErr = 64 * 1024;

// Owns one descriptor, with -1 for none. Close resets it, so closing again does nothing, and the
// poll loop takes -1 as a finished stream. A copy would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                 size_t maxOut) {
  ProcessResult res;
  if (argv.empty() || argv[0].empty()) return Fail(model::New("no program to run"));

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Fail(model::Errorf("pipe: {}", LastErrorText()));
  Fd outR{outPipe[0]}, outW{outPipe[1]};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Fail(model::Errorf("pipe: {}", LastErrorText()));
  Fd errR{errPipe[0]}, errW{errPipe[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, errW.fd, 2);

  // The program gets a clean signal state: this process blocks the
  // termination signals in every thread, which a child would inherit.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A group of its own, so that a time-out also ends what it started.
  posix_spawnattr_setpgroup(&attr, 0);
  // The mask, default signals and group set above take effect only through these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return Fail(model::Errorf("start {}: {}", argv[0], ErrnoText(rc)));
  // A pipe reports end of file only once every write end is closed, so keeping these open would
  // hold the loop below until the deadline.
  outW.Close();
  errW.Close();

  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  char buf[8192];
  while (outR.fd >= 0 || errR.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timedOut = true;
      break;
    }
    pollfd fds[2];
    int n = 0;
    if (outR.fd >= 0) fds[n++] = {outR.fd, POLLIN, 0};
    if (errR.fd >= 0) fds[n++] = {errR.fd, POLLIN, 0};
    int pr = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Fd& f = fds[i].fd == outR.fd ? outR : errR;
      ssize_t got = ::read(f.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        f.Close();
        continue;
      }
      if (&f == &outR) {
        // A chunk that would pass the limit is dropped whole: with maxOut 10000 and 8192 bytes
        // stored, 4000 more leave 8192 and set the flag. Exactly maxOut bytes are accepted.
        if (res.out.size() + static_cast<size_t>(got) > maxOut) {
          res.outTooLarge = true;
        } else {
          res.out.append(buf, static_cast<size_t>(got));
        }
      } else if (res.err.size() < kMaxErr) {
        res.err.append(buf, std::min(static_cast<size_t>(got), kMaxErr - res.err.size()));
      }
    }
    if (res.outTooLarge) break;
  }
  if (res.timedOut || res.outTooLarge) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    killed = true;
  }
  int status = 0;
  // The pipes are closed; wait for the exit within what is left of the time
  // limit, then end it.
  while (true) {
    // A program can close its outputs and run on, so this checks without blocking until the
    // deadline; after a kill it blocks to reap.
    pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        res.timedOut = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        killed = true;
        continue;
      }
      ::usleep(5000);
    }
  }
  // A program ended by a signal keeps exitCode at -1.
  if (!killed && WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  return res;
}

void EndProcess(int status) { std::_Exit(status); }

}  // namespace kestro::platform
#endif
