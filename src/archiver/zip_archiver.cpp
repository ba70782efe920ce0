#include "archiver/zip_archiver.hpp"

#include <zip.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "archiver/gitignore.hpp"
#include "logger/logger.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace kestro::archiver {

namespace fs = std::filesystem;

namespace {

constexpr int kDeflateLevel = 6;
constexpr size_t kMaxIgnoreReaders = 10;
constexpr size_t kCopyBuffer = 64 * 1024;

// Unix file type bits and MS-DOS attributes of the external attributes.
constexpr unsigned kTypeMask = 0170000, kTypeDir = 0040000, kTypeFile = 0100000, kTypeLink = 0120000;
constexpr unsigned kDosReadOnly = 0x01, kDosDir = 0x10;

Err LibzipText(zip_error_t* e) { return model::New(std::string("zip: ") + zip_error_strerror(e)); }

// Absolute, with "." and ".." resolved lexically, "/" as the separator on
// every platform (Windows takes it too) and no trailing separator: the one
// form in which the walks, the ignore map and the destination meet.
std::string AbsoluteClean(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p.empty() ? fs::path(".") : fs::path(p), ec);
  if (ec) abs = fs::path(p);
  std::string s = abs.lexically_normal().generic_string();
  // A drive's root ("C:/") keeps its slash: "C:" alone is another folder.
  while (s.size() > 1 && s.back() == '/' && s[s.size() - 2] != ':') s.pop_back();
  return s;
}

std::string Parent(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string Base(const std::string& p) {
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// ---------------------------------------------------------------------------
// The ignore map.

struct IgnoreMap {
  std::mutex mu;
  std::map<std::string, GitIgnore> byFolder;
};

// At most `max` reader threads, started as folders with an ignore file turn
// up, each taking folders from one queue until the walks are over.
class ReaderPool {
 public:
  ReaderPool(size_t max, std::function<void(const std::string&)> fn) : max_(max), fn_(std::move(fn)) {}
  ~ReaderPool() { Finish(); }

  void Submit(std::string dir) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.push_back(std::move(dir));
      if (idle_ == 0 && threads_.size() < max_) {
        try {
          threads_.emplace_back([this] { Work(); });
        } catch (const std::exception&) {
          // No thread to be had: the folders wait for the running readers,
          // or for Finish when there are none.
        }
      }
    }
    cv_.notify_one();
  }

  // Waits until every submitted folder has been read.
  void Finish() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
    // Whatever no thread took (no thread could be started) is read here.
    while (!queue_.empty()) {
      std::string dir = std::move(queue_.front());
      queue_.pop_front();
      fn_(dir);
    }
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lk(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lk, [this] { return !queue_.empty() || done_; });
      --idle_;
      if (queue_.empty()) return;
      std::string dir = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      fn_(dir);
      lk.lock();
    }
  }

  size_t max_;
  std::function<void(const std::string&)> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool done_ = false;
};

Err ReadWholeFile(const std::string& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return model::Errorf("open {}: {}", path, platform::LastErrorText());
  out.clear();
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  Err err;
  if (std::ferror(f)) err = model::Errorf("read {}: {}", path, platform::LastErrorText());
  std::fclose(f);
  return err;
}

// Walks one source tree and hands every folder that holds an ignore file to
// the readers. A folder that cannot be listed is reported and passed over;
// the walk goes on with the others so that no readable ignore file is missed.
void WalkForIgnoreFiles(const std::string& root, const std::string& ignoreFileName, ReaderPool& pool, term::IO& io) {
  std::vector<std::string> stack{root};
  platform::FileInfo rootInfo;
  if (Err e = platform::StatFile(root, false, rootInfo)) {
    logger::Error("generateIgnoreMap", e);
    io.Print(fmt::format("Error reading ignore files: {}\n", e));
    return;
  }
  if (!rootInfo.isDir) return;
  std::vector<std::string> names;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    if (Err e = platform::ListDir(dir, names)) {
      logger::Error("generateIgnoreMap", e);
      io.Print(fmt::format("Error reading ignore files: {}\n", e));
      continue;
    }
    for (const auto& n : names) {
      if (n == ignoreFileName) pool.Submit(dir);
    }
    for (const auto& n : names) {
      std::string child = Join(dir, n);
      platform::FileInfo info;
      if (platform::StatFile(child, false, info)) continue;  // vanished meanwhile
      if (info.isDir) stack.push_back(std::move(child));
    }
  }
}

void BuildIgnoreMap(const std::vector<std::string>& roots, const std::string& ignoreFileName, IgnoreMap& map,
                    term::IO& io) {
  ReaderPool pool(kMaxIgnoreReaders, [&](const std::string& dir) {
    std::string path = Join(dir, ignoreFileName);
    platform::FileInfo info;
    if (platform::StatFile(path, true, info)) return;  // nothing there (or a dangling link)
    std::string text;
    if (Err e = ReadWholeFile(path, text)) {
      io.Print(fmt::format("Error reading ignore file in {}: {}\n", dir, e));
      return;
    }
    GitIgnore gi = GitIgnore::CompileText(text);
    std::lock_guard<std::mutex> lk(map.mu);
    map.byFolder[dir] = std::move(gi);
  });
  std::vector<std::thread> walkers;
  for (const auto& root : roots) {
    try {
      walkers.emplace_back([&, root] { WalkForIgnoreFiles(root, ignoreFileName, pool, io); });
    } catch (const std::exception&) {
      WalkForIgnoreFiles(root, ignoreFileName, pool, io);
    }
  }
  for (auto& w : walkers) w.join();
  pool.Finish();
}

// ---------------------------------------------------------------------------
// Writing.

// The zip writer's storage: the destination file opened in the first step,
// written in place, so a failure leaves what was written so far.
// libzip hands over each compressed chunk, header and directory record as
// its own write, and seeks back to patch every local header: a write buffer
// turns tens of thousands of small positioned writes into a few large ones,
// and patches that land inside it never reach the disk separately.
struct Sink {
  static constexpr size_t kBufferSize = 1 << 20;
  platform::File* file = nullptr;
  zip_uint64_t readPos = 0, writePos = 0, end = 0;
  zip_error_t error{};
  std::vector<unsigned char> buf;
  zip_uint64_t bufStart = 0;
  size_t bufLen = 0;

  Err Flush() {
    if (bufLen == 0) return nullptr;
    Err e = file->WriteAt(buf.data(), bufLen, bufStart);
    bufLen = 0;
    return e;
  }
  Err Write(const void* data, size_t len, zip_uint64_t pos) {
    if (buf.size() != kBufferSize) buf.resize(kBufferSize);
    // Inside or right after what is buffered, without a gap: keep it here.
    if (bufLen > 0 && pos >= bufStart && pos <= bufStart + bufLen && pos + len <= bufStart + kBufferSize) {
      size_t off = static_cast<size_t>(pos - bufStart);
      std::memcpy(buf.data() + off, data, len);
      bufLen = std::max(bufLen, off + len);
      return nullptr;
    }
    if (Err e = Flush()) return e;
    if (len >= kBufferSize) return file->WriteAt(data, len, pos);
    std::memcpy(buf.data(), data, len);
    bufStart = pos;
    bufLen = len;
    return nullptr;
  }
};

zip_int64_t SinkCallback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<Sink*>(ud);
  auto fail = [&](const Err& e) -> zip_int64_t {
    zip_error_set(&s->error, ZIP_ER_WRITE, 0);
    (void)e;
    return -1;
  };
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
                                            ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
                                            ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS, -1);
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) return -1;
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->end;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN:
      s->readPos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      size_t got = 0;
      if (s->readPos >= s->end) return 0;
      if (Err e = s->Flush()) {
        zip_error_set(&s->error, ZIP_ER_WRITE, errno);
        return -1;
      }
      size_t want = static_cast<size_t>(std::min<zip_uint64_t>(len, s->end - s->readPos));
      if (Err e = s->file->ReadAt(data, want, s->readPos, got)) {
        zip_error_set(&s->error, ZIP_ER_READ, errno);
        return -1;
      }
      s->readPos += got;
      return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t pos = zip_source_seek_compute_offset(s->readPos, s->end, data, len, &s->error);
      if (pos < 0) return -1;
      s->readPos = static_cast<zip_uint64_t>(pos);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->readPos);
    case ZIP_SOURCE_BEGIN_WRITE:
      s->bufLen = 0;
      if (Err e = s->file->Truncate(0)) return fail(e);
      s->writePos = s->end = 0;
      return 0;
    case ZIP_SOURCE_WRITE:
      if (Err e = s->Write(data, static_cast<size_t>(len), s->writePos)) {
        zip_error_set(&s->error, ZIP_ER_WRITE, errno);
        return -1;
      }
      s->writePos += len;
      s->end = std::max(s->end, s->writePos);
      return static_cast<zip_int64_t>(len);
    case ZIP_SOURCE_SEEK_WRITE: {
      zip_int64_t pos = zip_source_seek_compute_offset(s->writePos, s->end, data, len, &s->error);
      if (pos < 0) return -1;
      s->writePos = static_cast<zip_uint64_t>(pos);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(s->writePos);
    case ZIP_SOURCE_COMMIT_WRITE:
      if (Err e = s->Flush()) return fail(e);
      if (Err e = s->file->Truncate(s->end)) return fail(e);
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
      // What was written stays: a failed archive is left as far as it got.
      (void)s->Flush();
      return 0;
    case ZIP_SOURCE_REMOVE: {
      // An archive without entries is still an archive: the end record alone.
      static const unsigned char kEmpty[22] = {'P', 'K', 5, 6};
      s->bufLen = 0;
      if (Err e = s->file->Truncate(0)) return fail(e);
      if (Err e = s->file->WriteAt(kEmpty, sizeof kEmpty, 0)) return fail(e);
      s->end = sizeof kEmpty;
      return 0;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Errors met while entry data is copied, which happens when the archive is
// finished: the first one, named after what was being added.
struct CopyErrors {
  Err first;
};

// Entry data read from the file in chunks when the archive is written.
struct FileSource {
  std::string path;
  std::string context;  // "process source …" or "add …"
  zip_uint64_t size = 0;
  time_t mtime = 0;
  CopyErrors* errors = nullptr;
  std::FILE* f = nullptr;
  zip_error_t error{};

  void Record(const char* what) {
    int code = errno;
    if (errors && !errors->first) {
      errno = code;
      Err cause = model::Errorf("{} {}: {}", what, path, platform::LastErrorText());
      errors->first = model::Wrapf(cause, "{}: {}", context, cause);
    }
    zip_error_set(&error, std::strcmp(what, "open") == 0 ? ZIP_ER_OPEN : ZIP_ER_READ, code);
  }
};

zip_int64_t FileCallback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    case ZIP_SOURCE_OPEN:
      s->f = std::fopen(s->path.c_str(), "rb");
      if (!s->f) {
        s->Record("open");
        return -1;
      }
      std::setvbuf(s->f, nullptr, _IOFBF, 1 << 16);
      return 0;
    case ZIP_SOURCE_READ: {
      size_t n = std::fread(data, 1, static_cast<size_t>(len), s->f);
      if (n < len && std::ferror(s->f)) {
        s->Record("read");
        return -1;
      }
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      if (s->f) std::fclose(s->f);
      s->f = nullptr;
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) return -1;
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      st->mtime = s->mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      if (s->f) std::fclose(s->f);
      delete s;
      return 0;
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

class Packer {
 public:
  Packer(zip_t* za, CopyErrors* errors) : za_(za), errors_(errors) {}

  // Adds the path under the entry name (already tested against the ignore
  // rules). Other kinds of file (sockets, pipes, devices) have no content to
  // pack and give no entry.
  Err Add(const std::string& path, const std::string& name, const platform::FileInfo& linfo,
          const std::string& context) {
    platform::FileInfo info = linfo;
    if (linfo.isSymlink) {
      if (Err e = platform::StatFile(path, true, info)) return e;
    }
    zip_int64_t idx;
    unsigned type;
    if (info.isDir) {
      idx = zip_dir_add(za_, name.c_str(), ZIP_FL_ENC_GUESS);
      if (idx < 0) return ZipErr();
      if (zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) < 0) return ZipErr();
      type = kTypeDir;
    } else if (info.isRegular) {
      // Fail here, on the calling thread and in walk order, for a file that
      // cannot be opened; its content is read when the archive is finished.
      std::FILE* probe = std::fopen(path.c_str(), "rb");
      if (!probe) return model::Errorf("open {}: {}", path, platform::LastErrorText());
      std::fclose(probe);
      auto* fsrc = new FileSource;
      fsrc->path = path;
      fsrc->context = context;
      fsrc->size = info.size;
      fsrc->mtime = static_cast<time_t>(info.mtime);
      fsrc->errors = errors_;
      zip_error_init(&fsrc->error);
      zip_source_t* src = zip_source_function(za_, FileCallback, fsrc);
      if (!src) {
        delete fsrc;
        return ZipErr();
      }
      idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_GUESS);
      if (idx < 0) {
        zip_source_free(src);
        return ZipErr();
      }
      if (zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, kDeflateLevel) < 0)
        return ZipErr();
      type = kTypeFile;
    } else {
      return nullptr;
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_file_set_mtime(za_, i, static_cast<time_t>(info.mtime), 0) < 0) return ZipErr();
    zip_uint32_t attrs = (static_cast<zip_uint32_t>(type | info.mode) << 16);
    if (info.isDir) attrs |= kDosDir;
    if ((info.mode & 0200) == 0) attrs |= kDosReadOnly;
    if (zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX, attrs) < 0) return ZipErr();
    // The extended timestamp keeps the time to the second, in UTC.
    zip_uint8_t ut[5] = {1};
    auto t = static_cast<zip_uint32_t>(info.mtime);
    for (int b = 0; b < 4; ++b) ut[1 + b] = static_cast<zip_uint8_t>(t >> (8 * b));
    if (zip_file_extra_field_set(za_, i, 0x5455, ZIP_EXTRA_FIELD_NEW, ut, sizeof ut, ZIP_FL_LOCAL | ZIP_FL_CENTRAL) < 0)
      return ZipErr();
    ++entries_;
    return nullptr;
  }

  size_t Entries() const { return entries_; }

 private:
  Err ZipErr() { return LibzipText(zip_get_error(za_)); }

  zip_t* za_;
  CopyErrors* errors_;
  size_t entries_ = 0;
};

struct ArchiveJob {
  Packer* packer;
  IgnoreMap* ignores;
  std::string excludedName;
  platform::FileInfo dest;

  bool IsDestination(const platform::FileInfo& info) const {
    return info.isRegular && info.dev == dest.dev && info.ino == dest.ino;
  }

  // Tested against the ignore file of every folder above the path, nearest
  // first; the first that ignores it decides. With foldersAboveChecked the
  // walk has come down to the path through folders that passed this same
  // test, so only the path itself is matched: a deep tree costs one match
  // per entry instead of one per entry and level.
  bool IsIgnored(const std::string& path, bool isDir, bool foldersAboveChecked = false) const {
    if (!excludedName.empty() && Base(path) == excludedName) return true;
    if (ignores->byFolder.empty()) return false;
    std::string dir = Parent(path);
    while (true) {
      auto it = ignores->byFolder.find(dir);
      if (it != ignores->byFolder.end()) {
        std::string rel = path.substr(dir == "/" ? 1 : dir.size() + 1);
        bool ignored = foldersAboveChecked ? it->second.MatchesEntry(rel, isDir) : it->second.Matches(rel, isDir);
        if (ignored) return true;
      }
      std::string up = Parent(dir);
      if (up == dir) break;
      dir = std::move(up);
    }
    return false;
  }

  // The folder first, then its contents in ascending byte order of their
  // names, depth first. An ignored folder's contents are ignored with it.
  // The root of a walk is matched with every folder above it (those were
  // not walked); each entry below only by itself.
  Err Walk(const std::string& path, const std::string& name, const std::string& context, bool isRoot = true) {
    platform::FileInfo linfo;
    if (Err e = platform::StatFile(path, false, linfo)) return e;
    if (IsDestination(linfo)) return nullptr;
    if (IsIgnored(path, linfo.isDir, !isRoot)) return nullptr;
    if (Err e = packer->Add(path, name, linfo, context)) return e;
    if (!linfo.isDir) return nullptr;
    std::vector<std::string> names;
    if (Err e = platform::ListDir(path, names)) return e;
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (Err e = Walk(Join(path, n), name + "/" + n, context, false)) return e;
    }
    return nullptr;
  }
};

}  // namespace

Err zipArchiver::Archive(const std::vector<std::string>& sources, const std::string& destination,
                         const std::string& ignoreFileName, const std::string& excludedName,
                         const std::vector<std::string>& extraFiles) {
  platform::File out;
  if (Err e = platform::File::Create(destination, 0666, false, out)) return e;
  ArchiveJob job;
  if (Err e = platform::StatFile(destination, true, job.dest)) return e;

  Sink sink;
  sink.file = &out;
  zip_error_init(&sink.error);
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_function_create(SinkCallback, &sink, &zerr);
  if (!src) return LibzipText(&zerr);
  zip_t* za = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!za) {
    zip_source_free(src);
    return LibzipText(&zerr);
  }

  CopyErrors copyErrors;
  Packer packer(za, &copyErrors);
  IgnoreMap ignores;
  job.packer = &packer;
  job.ignores = &ignores;
  job.excludedName = excludedName;

  auto run = [&]() -> Err {
    std::map<std::string, bool> seen;
    std::vector<std::string> roots;
    for (const auto& s : sources) {
      std::string root = AbsoluteClean(s);
      std::string base = Base(root);
      if (seen.count(base)) return model::Errorf("duplicate folder name found: {}", base);
      seen[base] = true;
      roots.push_back(root);
    }
    if (!ignoreFileName.empty()) BuildIgnoreMap(roots, ignoreFileName, ignores, io_);

    for (const auto& extra : extraFiles) {
      platform::FileInfo info;
      if (platform::StatFile(extra, true, info)) continue;  // nothing there: skipped
      std::string path = AbsoluteClean(extra);
      platform::FileInfo linfo;
      if (Err e = platform::StatFile(path, false, linfo)) return model::Wrapf(e, "add {}: {}", extra, e);
      if (job.IsIgnored(path, linfo.isDir)) continue;
      std::string context = fmt::format("add {}", extra);
      if (Err e = packer.Add(path, Base(path), linfo, context)) return model::Wrapf(e, "{}: {}", context, e);
    }
    for (size_t i = 0; i < sources.size(); ++i) {
      std::string context = fmt::format("process source {}", sources[i]);
      if (Err e = job.Walk(roots[i], Base(roots[i]), context)) return model::Wrapf(e, "{}: {}", context, e);
    }
    return nullptr;
  };
  Err err = run();

  // Finished on every way out: whatever was added is written with its
  // central directory. A failure here is a failure of the whole call.
  if (zip_close(za) != 0) {
    Err closeErr = copyErrors.first ? copyErrors.first : LibzipText(zip_get_error(za));
    zip_discard(za);
    if (!err) err = closeErr;
  }
  if (Err e = out.Close(); e && !err) err = e;
  return err;
}

namespace {

Err MkdirAll(const std::string& path, unsigned perm) {
  platform::FileInfo info;
  if (!platform::StatFile(path, true, info)) {
    if (info.isDir) return nullptr;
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

}  // namespace

Err zipArchiver::Extract(const std::string& archivePath, const std::string& destination) {
  platform::FileInfo ainfo;
  if (Err e = platform::StatFile(archivePath, true, ainfo)) return e;
  if (ainfo.isRegular && ainfo.size == 0) return model::New("zip: not a valid zip file");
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
  if (Err e = MkdirAll(destination, 0755)) return e;
  const std::string root = AbsoluteClean(destination);
  std::vector<char> buf(kCopyBuffer);

  zip_int64_t count = zip_get_num_entries(r.za, 0);
  for (zip_int64_t n = 0; n < count; ++n) {
    auto i = static_cast<zip_uint64_t>(n);
    const char* raw = zip_get_name(r.za, i, ZIP_FL_ENC_GUESS);
    if (!raw) return LibzipText(zip_get_error(r.za));
    const std::string name = raw;

    // Where the entry would land, with "\" read as a separator too so that
    // no spelling can climb out.
    std::string check = name;
    std::replace(check.begin(), check.end(), '\\', '/');
    bool absolute = !check.empty() && (check[0] == '/' || (check.size() > 1 && check[1] == ':'));
    std::string target = fs::path(Join(root, check)).lexically_normal().generic_string();
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    bool inside = target == root || target.rfind(root == "/" ? "/" : root + "/", 0) == 0;
    if (name.empty() || absolute || !inside) return model::Errorf("illegal file path: {}", name);

    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(r.za, i, 0, &opsys, &attrs) < 0) return LibzipText(zip_get_error(r.za));
    unsigned unixMode = attrs >> 16;
    bool hasUnix = opsys == ZIP_OPSYS_UNIX && unixMode != 0;
    if (hasUnix && (unixMode & kTypeMask) == kTypeLink) {
      return model::Errorf("illegal file type: {} is a symbolic link", name);
    }
    bool isDir = check.back() == '/' || (hasUnix && (unixMode & kTypeMask) == kTypeDir) ||
                 (!hasUnix && (attrs & kDosDir) != 0);
    // Only the read, write and execute bits are taken over.
    unsigned perm;
    if (hasUnix && (unixMode & 0777) != 0) {
      perm = unixMode & 0777;
    } else {
      perm = isDir ? 0777 : ((attrs & kDosReadOnly) ? 0444 : 0666);
    }

    // A symbolic link already in the destination must not carry a write
    // outside it.
    if (target != root) {
      std::string rel = target.substr(root == "/" ? 1 : root.size() + 1);
      std::string cur = root;
      size_t start = 0;
      while (start <= rel.size()) {
        size_t slash = rel.find('/', start);
        cur = Join(cur, rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        platform::FileInfo li;
        if (platform::StatFile(cur, false, li)) break;  // nothing there yet, nor below
        if (li.isSymlink) return model::Errorf("illegal file path: {} passes through a symbolic link", name);
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    }

    if (isDir) {
      if (Err e = MkdirAll(target, perm)) return e;
      continue;
    }
    if (Err e = MkdirAll(Parent(target), 0755)) return e;
    platform::File f;
    if (Err e = platform::File::Create(target, perm, true, f)) return e;
    zip_file_t* zf = zip_fopen_index(r.za, i, 0);
    if (!zf) return LibzipText(zip_get_error(r.za));
    Err err;
    while (true) {
      zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
      if (got < 0) {
        err = model::Errorf("read {}: {}", name, zip_error_strerror(zip_file_get_error(zf)));
        break;
      }
      if (got == 0) break;
      if ((err = f.WriteAll(buf.data(), static_cast<size_t>(got)))) break;
    }
    zip_fclose(zf);
    if (Err e = f.Close(); e && !err) err = e;
    if (err) return err;
  }
  return nullptr;
}

}  // namespace kestro::archiver
