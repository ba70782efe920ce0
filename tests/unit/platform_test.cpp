// The file primitives under the settings, the manifest and the log: whole
// records on a full disk, the lock shared with other processes, links kept,
// the umask honoured where it should be, read errors surfaced.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/cleanup.hpp"
#include "platform/platform.hpp"
#include "platform/temp_file.hpp"
#include "platform/thread.hpp"

namespace fs = std::filesystem;
using namespace kestro;
using namespace std::chrono_literals;

namespace {

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kestro-platform-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  // Runs fn in a child process whose files may not grow past limit bytes
  // (a full disk, as far as the writer can tell); returns its exit status.
  template <typename Fn>
  static int UnderFileSizeLimit(rlim_t limit, Fn fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl {
        limit, limit
      };
      ::setrlimit(RLIMIT_FSIZE, &rl);
      ::_exit(fn());
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  fs::path dir;
};

}  // namespace

TEST_F(PlatformTest, AppendIsWholeOrNothingOnAFullDisk) {
  const fs::path log = dir / "a.log";
  const std::string before = "{\"level\":\"info\",\"message\":\"one\"}\n";
  Write(log, before);
  const std::string record = "{\"level\":\"info\",\"message\":\"a record longer than the room left\"}\n";
  // Room for part of the record: the write is short, then refused.
  int status = UnderFileSizeLimit(before.size() + 10, [&] {
    Err e = platform::AppendWhole(log.string(), record, 0600);
    return e && e->Error().find("file too large") != std::string::npos ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "the failure is reported";
  EXPECT_EQ(Read(log), before) << "no fragment of the record is left";
  // With room enough the same record goes in whole.
  status = UnderFileSizeLimit(1 << 20, [&] { return platform::AppendWhole(log.string(), record, 0600) ? 1 : 0; });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Read(log), before + record);
}

TEST_F(PlatformTest, OwnerOnlyAppendCreatesAndNarrows) {
  const fs::path fresh = dir / "fresh.log", old = dir / "old.log", shared = dir / "shared.log";
  ASSERT_EQ(platform::AppendWhole(fresh.string(), "x\n", 0600), nullptr);
  EXPECT_EQ(Mode(fresh), 0600u);
  Write(old, "x\n");
  fs::permissions(old, static_cast<fs::perms>(0644));
  ASSERT_EQ(platform::AppendWhole(old.string(), "y\n", 0600), nullptr);
  EXPECT_EQ(Mode(old), 0600u) << "a log an earlier version made readable by everyone is narrowed";
  Write(shared, "x\n");
  fs::permissions(shared, static_cast<fs::perms>(0664));
  ASSERT_EQ(platform::AppendWhole(shared.string(), "y\n", 0644), nullptr);
  EXPECT_EQ(Mode(shared), 0664u) << "a mode that is not owner-only changes nothing";
}

TEST_F(PlatformTest, FolderLockWaitsGivesUpAndDiesWithItsHolder) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = platform::LockFolder(dir.string(), 1s);
    bool ok = lock && lock->Held();
    char c = ok ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);  // holds the lock until told, or killed
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto start = std::chrono::steady_clock::now();
  auto busy = platform::LockFolder(dir.string(), 300ms);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error()->Error(), "lock " + dir.string() + ": held by another process for more than 300 ms");
  EXPECT_GE(waited, 300ms);

  // A holder that dies, however it dies, lets go: nothing stays stale.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  auto mine = platform::LockFolder(dir.string(), 0ms);
  ASSERT_TRUE(mine) << model::Text(mine.error());
  EXPECT_TRUE(mine->Held());
  // Nothing was added to the folder for it.
  EXPECT_TRUE(fs::is_empty(dir));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(PlatformTest, RenameNoReplaceKeepsWhatIsThere) {
  Write(dir / "a", "new");
  Write(dir / "b", "old");
  Err taken = platform::RenameNoReplace((dir / "a").string(), (dir / "b").string());
  EXPECT_TRUE(platform::NameTaken(taken)) << model::Text(taken);
  EXPECT_EQ(Read(dir / "b"), "old");
  EXPECT_EQ(Read(dir / "a"), "new");
  ASSERT_EQ(platform::RenameNoReplace((dir / "a").string(), (dir / "c").string()), nullptr);
  EXPECT_EQ(Read(dir / "c"), "new");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST_F(PlatformTest, AtomicWriteGoesThroughLinks) {
  fs::create_directories(dir / "shared");
  Write(dir / "shared" / "real.json", "old");
  fs::permissions(dir / "shared" / "real.json", static_cast<fs::perms>(0640));
  fs::create_symlink("shared/real.json", dir / "hop");   // relative, from the link's folder
  fs::create_symlink(dir / "hop", dir / "kestro.json");  // a link to a link
  ASSERT_EQ(platform::WriteFileAtomic((dir / "kestro.json").string(), "new", 0640), nullptr);
  EXPECT_TRUE(fs::is_symlink(dir / "kestro.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "hop"));
  EXPECT_EQ(Read(dir / "shared" / "real.json"), "new");
  // A link to a file not there yet creates that file.
  fs::create_symlink("later.json", dir / "dangling");
  ASSERT_EQ(platform::WriteFileAtomic((dir / "dangling").string(), "made", 0600, true), nullptr);
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_EQ(Read(dir / "later.json"), "made");
  // A loop is an error, not a hang.
  fs::create_symlink("loop2", dir / "loop1");
  fs::create_symlink("loop1", dir / "loop2");
  Err e = platform::WriteFileAtomic((dir / "loop1").string(), "x", 0600);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Error().find("too many levels of symbolic links"), std::string::npos) << e->Error();
}

TEST_F(PlatformTest, NewFileModeExactOrNarrowedByTheUmask) {
  mode_t old = ::umask(077);
  Err exact = platform::WriteFileAtomic((dir / "exact").string(), "x", 0644);
  Err masked = platform::WriteFileAtomic((dir / "masked").string(), "x", 0644, false, platform::FileMode::Umask);
  ::umask(022);
  Err secret = platform::WriteFileAtomic((dir / "secret").string(), "x", 0600);
  ::umask(old);
  ASSERT_EQ(exact, nullptr);
  ASSERT_EQ(masked, nullptr);
  ASSERT_EQ(secret, nullptr);
  EXPECT_EQ(Mode(dir / "exact"), 0644u);
  EXPECT_EQ(Mode(dir / "masked"), 0600u);
  EXPECT_EQ(Mode(dir / "secret"), 0600u);
}

TEST_F(PlatformTest, ReadErrorsSurface) {
  struct Case {
    const char* what;
    fs::path path;
    std::size_t cap;
    std::string want;  // empty: read fine
  };
  Write(dir / "small", "0123456789");
  fs::create_directories(dir / "folder");
  for (const Case& c : std::vector<Case>{
           {"a whole small file", dir / "small", 10, ""},
           {"one byte past the cap", dir / "small", 9,
            "read " + (dir / "small").string() + ": the file is larger than 9 bytes"},
           {"a folder opens but cannot be read", dir / "folder", 100,
            "read " + (dir / "folder").string() + ": is a directory"},
           {"missing", dir / "none", 100, "open " + (dir / "none").string() + ": no such file or directory"},
       }) {
    auto text = platform::ReadFileCapped(c.path.string(), c.cap);
    if (c.want.empty()) {
      ASSERT_TRUE(text) << c.what;
      EXPECT_EQ(*text, "0123456789") << c.what;
    } else {
      ASSERT_FALSE(text) << c.what;
      EXPECT_EQ(text.error()->Error(), c.want) << c.what;
    }
  }
}

// Temporary files: created new and private, gone on every way out (the
// object's end and the process's exit path), kept when handed over.
TEST_F(PlatformTest, TemporaryFilePrivateWrittenAndGoneWithTheObject) {
  fs::path p = dir / "a.zip";
  {
    platform::TemporaryFile f;
    ASSERT_EQ(f.Create(p.string()), nullptr);
    EXPECT_EQ(f.Path(), p.string());
    EXPECT_EQ(Mode(p), 0600u);
    ASSERT_TRUE(f.Write("hello", 5));
    ASSERT_EQ(f.Close(), nullptr);
    EXPECT_EQ(Read(p), "hello");
    EXPECT_EQ(f.Close(), nullptr);  // closing twice is no error
  }
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(PlatformTest, TemporaryFileNeverOpensWhatIsAlreadyThere) {
  fs::path target = dir / "target";
  Write(target, "keep");
  fs::create_symlink(target, dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* name : {"target", "link", "dangling"}) {
    platform::TemporaryFile f;
    Err e = f.Create((dir / name).string());
    ASSERT_NE(e, nullptr) << name;
    EXPECT_TRUE(platform::NameTaken(e)) << name;
    EXPECT_EQ(e->Error().rfind("open " + (dir / name).string() + ": ", 0), 0u) << e->Error();
  }
  // Nothing was written through the links, and a failed creation removes
  // nothing that was there.
  EXPECT_EQ(Read(target), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  platform::TemporaryFile f;
  Err missing = f.Create((dir / "no-folder" / "x").string());
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(platform::NameTaken(missing));
}

TEST_F(PlatformTest, TemporaryFileKeptWhenHandedOver) {
  fs::path p = dir / "kept";
  {
    platform::TemporaryFile f;
    ASSERT_EQ(f.Create(p.string()), nullptr);
    f.Keep();
    EXPECT_EQ(f.Path(), p.string());
  }
  platform::RunCleanups();
  platform::ReopenAfterCleanups();  // this process goes on
  EXPECT_TRUE(fs::exists(p));
}

// The process's exit path removes what is still owned, with the writer's
// leftovers beside it where asked, and nothing else.
TEST_F(PlatformTest, TemporaryFileExitPathRemovesWhatIsOwned) {
  platform::TemporaryFile plain, withLeftovers(platform::TemporaryFile::Leftovers::Beside), kept;
  ASSERT_EQ(plain.Create((dir / "p.zip").string()), nullptr);
  ASSERT_EQ(withLeftovers.Create((dir / "w.zip").string()), nullptr);
  ASSERT_EQ(kept.Create((dir / "k.zip").string()), nullptr);
  kept.Keep();
  for (const char* other : {"p.zip.a1b2c3", "w.zip.a1b2c3", "w.zip.", "w.zipx", "k.zip.a1b2c3"})
    Write(dir / other, "x");
  platform::RunCleanups();
  platform::ReopenAfterCleanups();  // this process goes on
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"k.zip", "p.zip.a1b2c3", "w.zip.", "w.zipx", "k.zip.a1b2c3"}));
}

// A hold keeps the exit clean-ups waiting until it is given back; once they
// have begun no hold is granted, and no temporary file is made (nothing
// would take it away any more).
TEST_F(PlatformTest, CleanupHoldsAndTheExitCleanups) {
  std::atomic<bool> ran{false};
  platform::AddCleanup([&] { ran = true; });
  std::optional<platform::CleanupHold> hold;
  hold.emplace();
  ASSERT_TRUE(*hold);
  std::thread exiting([] { platform::RunCleanups(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ran) << "the clean-ups ran while a hold was held";
  hold.reset();
  exiting.join();
  EXPECT_TRUE(ran);
  {
    platform::CleanupHold late;
    EXPECT_FALSE(late);
  }
  fs::path p = dir / "late";
  platform::TemporaryFile f;
  Err e = f.Create(p.string());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "open " + p.string() + ": the program is ending");
  EXPECT_FALSE(fs::exists(p));
  platform::ReopenAfterCleanups();
  platform::CleanupHold again;
  EXPECT_TRUE(again);
}

TEST(ErrorTexts, SystemErrorsReadAlike) {
  EXPECT_EQ(platform::ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(platform::ErrorText(std::make_error_code(std::errc::permission_denied)), "permission denied");
  EXPECT_EQ(platform::ErrorText(std::error_code(ENOENT, std::system_category())), "no such file or directory");
}

// Workers are started for the processors the process may run on (taskset, a
// container's cpuset or quota), not for all that the machine has.
TEST(AvailableCpus, FollowsTheAffinityOfTheProcess) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> allowed;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &saved)) allowed.push_back(i);
  for (std::size_t want : {std::size_t{1}, std::size_t{2}}) {
    if (allowed.size() < want) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < want; ++i) CPU_SET(allowed[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    unsigned got = platform::AvailableCpus();
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    // A quota may allow less still, never more.
    if (want == 1) EXPECT_EQ(got, 1u);
    else EXPECT_TRUE(got == 1u || got == 2u) << got;
  }
  EXPECT_GE(platform::AvailableCpus(), 1u);
  EXPECT_LE(platform::AvailableCpus(), allowed.size());
}

TEST(AvailableCpus, QuotaTexts) {
  struct Case {
    const char* text;
    std::optional<unsigned> cpus;
  };
  // A case a line, as the table reads.
  // clang-format off
  const Case cases[] = {
      {"max 100000\n", std::nullopt},    // no limit
      {"200000 100000\n", 2u},           // docker run --cpus 2
      {"150000 100000\n", 2u},           // a part of a processor still needs one
      {"50000 100000", 1u},
      {"100000 100000 \n", 1u},
      {"0 100000\n", std::nullopt},
      {"100000 0\n", std::nullopt},
      {"-1 100000\n", std::nullopt},
      {"100000\n", std::nullopt},
      {"", std::nullopt},
      {"12x 100000\n", std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(platform::CpusOfQuota(c.text), c.cpus) << c.text;
}

// Each thread runs once and is joined by Join or by its end; the small
// stack still holds what a worker puts on it.
TEST(WorkerThread, RunsJoinsAndHoldsAWorkersStack) {
  std::vector<int> done(3, 0);
  {
    std::vector<platform::WorkerThread> threads;
    for (int i = 0; i < 3; ++i) {
      auto t = platform::WorkerThread::Start([&done, i] {
        volatile unsigned char frame[platform::kWorkerStack / 2];
        for (std::size_t k = 0; k < sizeof frame; k += 4096) frame[k] = static_cast<unsigned char>(k);
        done[i] = 1 + frame[4096];
      });
      ASSERT_TRUE(t) << model::Text(t.error());
      threads.push_back(std::move(*t));
    }
    threads[0].Join();
    EXPECT_FALSE(threads[0].Joinable());
    EXPECT_EQ(done[0], 1);
  }  // the others are joined here
  EXPECT_EQ(done, (std::vector<int>{1, 1, 1}));
}

TEST(AvailableCpus, CgroupPathTexts) {
  struct Case {
    const char* text;
    std::optional<std::string> path;
  };
  // A case a line, as the table reads.
  // clang-format off
  const Case cases[] = {
      {"0::/user.slice/session-1.scope\n", "/user.slice/session-1.scope"},
      {"0::/\n", "/"},                                          // a container's own namespace
      {"12:cpu,cpuacct:/docker/x\n10::/named\n0::/kestro/\n", "/kestro"},  // v1 lines before it
      {"10::/not-this\n", std::nullopt},                        // no line of hierarchy 0
      {"0::/../../elsewhere\n", std::nullopt},                  // outside the namespace's view
      {"", std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(platform::UnifiedCgroupPath(c.text), c.path) << c.text;
}
