#include "archiver/zip_archiver.hpp"

#include "util/strings.hpp"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "archiver/entry_compressor.hpp"
#include "archiver/gitignore.hpp"
#include "archiver/paths.hpp"
#include "archiver/zip_writer.hpp"
#include "logger/logger.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/fs_path.hpp"
#include "platform/thread.hpp"

namespace kestro::archiver {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
// What Extract writes from an archive it was given: at most this much in
// all, and at most kMaxExpansion bytes for each byte of the archive once
// past kExpansionFloor (a few small files of repeated text may compress
// better than that, a whole answer of source files does not).
constexpr std::uint64_t kMaxExtracted = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxExpansion = 100;
constexpr std::uint64_t kExpansionFloor = 1 << 20;

Err LibzipText(zip_error_t* e) { return model::New(std::string("zip: ") + zip_error_strerror(e)); }

Err MkdirAll(const std::string& path, unsigned perm) {
  if (auto info = platform::StatFile(path, true)) {
    if (info->isDir) return nullptr;
    return model::Errorf("mkdir {}: not a directory", path);
  }
  std::string parent = Parent(path);
  if (parent != path && parent != ".") {
    if (Err e = MkdirAll(parent, perm)) return e;
  }
  return platform::MakeDir(path, perm);
}

struct ZipReader {
  zip_t* za = nullptr;
  ~ZipReader() {
    if (za) zip_discard(za);
  }
};

// One entry of an archive to unpack, checked before anything is written.
struct Planned {
  zip_uint64_t index = 0;
  std::string name;    // as the archive spells it
  std::string target;  // absolute and clean, inside the destination
  bool isDir = false;
  unsigned perm = 0;
  zip_uint64_t size = 0;  // the uncompressed size it declares
};

// How a file system that folds case and drops trailing dots and spaces
// (Windows, macOS) sees a name.
std::string Folded(std::string_view element) {
  while (!element.empty() && (element.back() == '.' || element.back() == ' ')) element.remove_suffix(1);
  return util::AsciiLower(std::string(element));
}

// The name, type and mode of one entry. What an archive from elsewhere
// writes must stay below the destination and must not be run by another
// program: nothing in a dot-folder (.git/hooks, .terraform, .vscode all
// hold what tools execute), no ".git" file (git follows it to another
// repository's configuration), no execute bits.
Result<Planned> CheckEntry(zip_t* za, zip_uint64_t i, const std::string& root) {
  const char* raw = zip_get_name(za, i, ZIP_FL_ENC_GUESS);
  if (!raw) return Fail(LibzipText(zip_get_error(za)));
  Planned out;
  out.index = i;
  out.name = raw;
  const std::string& name = out.name;

  // Where the entry would land, with "\" read as a separator too so that
  // no spelling can climb out.
  std::string check = name;
  std::replace(check.begin(), check.end(), '\\', '/');
  bool absolute = !check.empty() && (check[0] == '/' || (check.size() > 1 && check[1] == ':'));
  std::string target = platform::FsPath(Join(root, check)).lexically_normal().generic_string();
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  bool inside = target == root || target.rfind(root == "/" ? "/" : root + "/", 0) == 0;
  if (name.empty() || absolute || !inside) return Fail(model::Errorf("illegal file path: {}", name));
  out.target = target;

  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attrs) < 0) return Fail(LibzipText(zip_get_error(za)));
  unsigned unixMode = attrs >> 16;
  bool hasUnix = opsys == ZIP_OPSYS_UNIX && unixMode != 0;
  if (hasUnix && (unixMode & kTypeMask) == kTypeLink) {
    return Fail(model::Errorf("illegal file type: {} is a symbolic link", name));
  }
  out.isDir = check.back() == '/' || (hasUnix && (unixMode & kTypeMask) == kTypeDir) ||
              (!hasUnix && (attrs & kDosDir) != 0);
  // Only the read, write and execute bits are taken over.
  if (hasUnix && (unixMode & 0777) != 0) {
    out.perm = unixMode & 0777;
  } else {
    out.perm = out.isDir ? 0777 : ((attrs & kDosReadOnly) ? 0444 : 0666);
  }

  std::string_view rel = target == root ? std::string_view() : std::string_view(target).substr(root == "/" ? 1 : root.size() + 1);
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view element = rel.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (element[0] == '.' && (!last || out.isDir)) {
      return Fail(model::Errorf("illegal file path: {} lies in the dot-folder {}", name, element));
    }
    if (last && Folded(element) == ".git") {
      return Fail(model::Errorf("illegal file path: {} would be read by git as a repository link", name));
    }
    rel = last ? std::string_view() : rel.substr(slash + 1);
  }
  if (!out.isDir && (out.perm & 0111) != 0) {
    return Fail(model::Errorf("illegal file mode: {} is executable ({:04o})", name, out.perm));
  }

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, i, 0, &st) < 0) return Fail(LibzipText(zip_get_error(za)));
  if (!(st.valid & ZIP_STAT_SIZE)) return Fail(model::Errorf("read {}: no size recorded", name));
  out.size = out.isDir ? 0 : st.size;
  return out;
}

// Every entry, checked as a whole before anything is written: a refused
// archive leaves the destination as it was.
Result<std::vector<Planned>> PlanEntries(zip_t* za, const std::string& root, std::uint64_t archiveSize) {
  std::vector<Planned> plan;
  zip_int64_t count = zip_get_num_entries(za, 0);
  std::uint64_t total = 0;
  for (zip_int64_t n = 0; n < count; ++n) {
    auto e = CheckEntry(za, static_cast<zip_uint64_t>(n), root);
    if (!e) return Fail(e.error());
    if (e->size > kMaxExtracted - total) {
      return Fail(model::Errorf("archive too large: its files hold more than {} MiB", kMaxExtracted >> 20));
    }
    total += e->size;
    plan.push_back(std::move(*e));
  }
  if (total > kExpansionFloor && total / kMaxExpansion >= archiveSize && total > kMaxExpansion * archiveSize) {
    return Fail(
        model::Errorf("archive too large: its files hold {} bytes in {} bytes of archive, more than {} times its size",
                      total, archiveSize, kMaxExpansion));
  }
  return plan;
}

// A symbolic link already in the destination must not carry a write
// outside it.
Err CheckNoLinkOnTheWay(const std::string& root, const Planned& e) {
  if (e.target == root) return nullptr;
  std::string rel = e.target.substr(root == "/" ? 1 : root.size() + 1);
  std::string cur = root;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    cur = Join(cur, rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    auto li = platform::StatFile(cur, false);
    if (!li) break;  // nothing there yet, nor below
    if (li->isSymlink) return model::Errorf("illegal file path: {} passes through a symbolic link", e.name);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return nullptr;
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// Copies the entry's data into a new file beside the target, at most the
// size it declares: the new file's path. An entry that fails leaves no file
// of its own.
Result<std::string> WriteTemporary(zip_t* za, const Planned& e, std::vector<char>& buf) {
  std::string dir = Parent(e.target);
  std::string tmp;
  platform::File f;
  Err err;
  for (int attempt = 0; attempt < 5; ++attempt) {
    tmp = Join(dir, ".kestro-" + RandomSuffix() + ".tmp");
    auto created = platform::File::CreateNew(tmp, e.perm);
    err = ErrOf(created);
    if (!err) {
      f = std::move(*created);
      break;
    }
  }
  if (err) return Fail(err);
  zip_file_t* zf = zip_fopen_index(za, e.index, 0);
  if (!zf) {
    err = LibzipText(zip_get_error(za));
  } else {
    zip_uint64_t written = 0;
    while (true) {
      zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
      if (got < 0) {
        err = model::Errorf("read {}: {}", e.name, zip_error_strerror(zip_file_get_error(zf)));
        break;
      }
      if (got == 0) break;
      if (static_cast<zip_uint64_t>(got) > e.size - written) {
        err = model::Errorf("read {}: more data than the {} bytes it declares", e.name, e.size);
        break;
      }
      if ((err = f.WriteAll(buf.data(), static_cast<size_t>(got)))) break;
      written += static_cast<zip_uint64_t>(got);
    }
    if (!err && written != e.size) {
      err = model::Errorf("read {}: {} bytes of the {} it declares", e.name, written, e.size);
    }
    zip_fclose(zf);
  }
  if (Err ce = f.Close(); ce && !err) err = ce;
  if (err) {
    (void)platform::RemoveFile(tmp);
    return Fail(err);
  }
  return tmp;
}

// The files of an archive inflated on every core, each worker through its
// own handle on the archive (one handle reads at one place at a time), into
// new files beside their targets. The calling thread puts them in place in
// the archive's order, so that of two entries with one name the later wins
// as it would one by one, and the first failure in that order is the one
// reported; what was not put in place is removed.
class FileWriters {
 public:
  FileWriters(std::string archivePath, std::vector<const Planned*> files)
      : archivePath_(std::move(archivePath)), jobs_(files.size()) {
    for (size_t i = 0; i < files.size(); ++i) jobs_[i].entry = files[i];
    unsigned n = std::clamp(platform::AvailableCpus(), 1u, 8u);
    n = static_cast<unsigned>(std::min<size_t>(n, files.size()));
    running_ = n;
    for (unsigned i = 0; i < n; ++i) {
      auto t = platform::WorkerThread::Start([this] { Work(); });
      if (t) {
        workers_.push_back(std::move(*t));
        continue;
      }
      // Fewer threads than asked for: those running share the jobs, and with
      // none at all this thread does them before putting them in place.
      std::unique_lock<std::mutex> lk(mu_);
      bool none = workers_.empty();
      running_ -= n - i - (none ? 1 : 0);
      if (running_ == 0) MarkUntaken();
      lk.unlock();
      if (none) Work();
      break;
    }
  }
  ~FileWriters() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.Join();
    for (auto& j : jobs_) {
      if (!j.tmp.empty()) (void)platform::RemoveFile(j.tmp);
    }
  }

  Err PutInPlace() {
    for (auto& j : jobs_) {
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return j.done; });
      }
      if (j.err) return j.err;
      Err err = platform::ReplaceFile(j.tmp, j.entry->target);
      if (err) return err;  // the temporary file goes with the others
      j.tmp.clear();
    }
    return nullptr;
  }

 private:
  struct Job {
    const Planned* entry = nullptr;
    std::string tmp;
    Err err;
    bool done = false;
  };

  void Work() {
    int code = 0;
    zip_t* za = zip_open(archivePath_.c_str(), ZIP_RDONLY, &code);
    std::vector<char> buf(kCopyBuffer);
    while (true) {
      Job* j;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (stop_ || next_ == jobs_.size()) break;
        j = &jobs_[next_++];
      }
      Err err;
      std::string tmp;
      if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, code);
        err = LibzipText(&ze);
        zip_error_fini(&ze);
      } else {
        auto written = WriteTemporary(za, *j->entry, buf);
        err = ErrOf(written);
        if (written) tmp = std::move(*written);
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        j->err = err;
        j->tmp = std::move(tmp);
        j->done = true;
        // A failure ends the work: nothing after it is put in place.
        if (err) stop_ = true;
      }
      cv_.notify_all();
    }
    if (za) zip_discard(za);
    // Jobs no worker will take are done as far as the calling thread goes.
    std::lock_guard<std::mutex> lk(mu_);
    if (--running_ == 0) MarkUntaken();
    cv_.notify_all();
  }

  // Called with mu_ held once no worker runs.
  void MarkUntaken() {
    for (size_t i = next_; i < jobs_.size(); ++i) {
      jobs_[i].done = true;
      if (!jobs_[i].err) jobs_[i].err = model::New("extract: stopped after an earlier failure");
    }
  }

  std::string archivePath_;
  std::vector<Job> jobs_;
  std::vector<platform::WorkerThread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;
  size_t running_ = 0;
  bool stop_ = false;
};

}  // namespace

Err zipArchiver::Extract(const std::string& archivePath, const std::string& destination) {
  auto ainfo = platform::StatFile(archivePath, true);
  if (!ainfo) return ainfo.error();
  if (ainfo->isRegular && ainfo->size == 0) return model::New("zip: not a valid zip file");
  int code = 0;
  ZipReader r;
  r.za = zip_open(archivePath.c_str(), ZIP_RDONLY, &code);
  if (!r.za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    Err e = LibzipText(&ze);
    zip_error_fini(&ze);
    return e;
  }
  const std::string root = AbsoluteClean(destination);
  auto planned = PlanEntries(r.za, root, ainfo->size);
  if (!planned) return planned.error();
  const std::vector<Planned>& plan = *planned;

  // Nothing the extraction writes is a link, so the links already in the
  // destination can all be looked for before anything is written.
  for (const auto& e : plan) {
    if (Err err = CheckNoLinkOnTheWay(root, e)) return err;
  }
  if (Err e = MkdirAll(destination, 0755)) return e;
  std::vector<const Planned*> files;
  for (const auto& e : plan) {
    if (e.isDir) {
      if (Err err = MkdirAll(e.target, e.perm)) return err;
      continue;
    }
    if (Err err = MkdirAll(Parent(e.target), 0755)) return err;
    files.push_back(&e);
  }
  if (files.empty()) return nullptr;
  // Each worker reads the central directory again; this copy is no longer needed.
  zip_discard(r.za);
  r.za = nullptr;
  FileWriters writers(archivePath, std::move(files));
  return writers.PutInPlace();
}

}  // namespace kestro::archiver
