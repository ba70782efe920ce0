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
#include <thread>
#include <vector>

#include "archiver/entry_compressor.hpp"
#include "archiver/gitignore.hpp"
#include "logger/logger.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/fs_path.hpp"

namespace kestro::archiver {

namespace fs = std::filesystem;

namespace {

constexpr int kDeflateLevel = 6;
constexpr size_t kMaxIgnoreReaders = 10;
constexpr size_t kCopyBuffer = 64 * 1024;
// An ignore file is a list of patterns: a larger one is no ignore file.
constexpr std::uint64_t kMaxIgnoreFile = 1 << 20;
// What Extract writes from an archive it was given: at most this much in
// all, and at most kMaxExpansion bytes for each byte of the archive once
// past kExpansionFloor (a few small files of repeated text may compress
// better than that, a whole answer of source files does not).
constexpr std::uint64_t kMaxExtracted = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxExpansion = 100;
constexpr std::uint64_t kExpansionFloor = 1 << 20;

// Unix file type bits and MS-DOS attributes of the external attributes.
constexpr unsigned kTypeMask = 0170000, kTypeDir = 0040000, kTypeFile = 0100000, kTypeLink = 0120000;
constexpr unsigned kDosReadOnly = 0x01, kDosDir = 0x10;

Err LibzipText(zip_error_t* e) { return model::New(std::string("zip: ") + zip_error_strerror(e)); }

// Absolute, with "." and ".." resolved lexically, "/" as the separator on
// every platform (Windows takes it too) and no trailing separator: the one
// form in which the walks, the ignore map and the destination meet.
std::string AbsoluteClean(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p.empty() ? fs::path(".") : platform::FsPath(p), ec);
  if (ec) abs = platform::FsPath(p);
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

// Walks one source tree and hands every folder that holds an ignore file to
// the readers. A folder that cannot be listed is reported and passed over;
// the walk goes on with the others so that no readable ignore file is missed.
void WalkForIgnoreFiles(const std::string& root, const std::string& ignoreFileName, ReaderPool& pool, term::IO& io) {
  std::vector<std::string> stack{root};
  // A source that is a link to a folder is walked as that folder.
  auto rootInfo = platform::StatFile(root, true);
  if (!rootInfo) {
    logger::Error("generateIgnoreMap", rootInfo.error());
    io.Print(fmt::format("Error reading ignore files: {}\n", rootInfo.error()));
    return;
  }
  if (!rootInfo->isDir) return;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    auto names = platform::ListDir(dir);
    if (!names) {
      logger::Error("generateIgnoreMap", names.error());
      io.Print(fmt::format("Error reading ignore files: {}\n", names.error()));
      continue;
    }
    for (const auto& n : *names) {
      if (n == ignoreFileName) pool.Submit(dir);
    }
    for (const auto& n : *names) {
      std::string child = Join(dir, n);
      auto info = platform::StatFile(child, false);
      if (!info) continue;  // vanished meanwhile
      if (info->isDir) stack.push_back(std::move(child));
    }
  }
}

void BuildIgnoreMap(const std::vector<std::string>& roots, const std::string& ignoreFileName, IgnoreMap& map,
                    term::IO& io) {
  ReaderPool pool(kMaxIgnoreReaders, [&](const std::string& dir) {
    std::string path = Join(dir, ignoreFileName);
    if (!platform::StatFile(path, true)) return;  // nothing there (or a dangling link)
    // A pipe or device in a project must neither hang nor fill the memory.
    auto text = platform::ReadRegularFile(platform::ShownPath(path), kMaxIgnoreFile);
    if (!text) {
      io.Print(fmt::format("Error reading ignore file in {}: {}\n", platform::ShownPath(dir), text.error()));
      return;
    }
    GitIgnore gi = GitIgnore::CompileText(*text);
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
      if (s->readPos >= s->end) return 0;
      if (Err e = s->Flush()) {
        zip_error_set(&s->error, ZIP_ER_WRITE, errno);
        return -1;
      }
      size_t want = static_cast<size_t>(std::min<zip_uint64_t>(len, s->end - s->readPos));
      auto got = s->file->ReadAt(data, want, s->readPos);
      if (!got) {
        zip_error_set(&s->error, ZIP_ER_READ, errno);
        return -1;
      }
      s->readPos += *got;
      return static_cast<zip_int64_t>(*got);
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

// Entry data as the compressor deflated it: libzip copies the raw stream
// and takes the CRC and sizes from the last stat, after the end of the data.
struct FileSource {
  const std::string* context;  // "process source …" or "add …", one for each source
  zip_uint64_t size = 0;
  time_t mtime = 0;
  EntryCompressor* compressor = nullptr;
  std::size_t id = 0;
  CopyErrors* errors = nullptr;
  bool done = false;
  EntrySummary summary;
  zip_error_t error{};

  void Record(const Err& cause, int zipCode) {
    if (errors && !errors->first) errors->first = model::Wrapf(cause, "{}: {}", *context, cause);
    zip_error_set(&error, zipCode, 0);
  }
};

zip_int64_t FileCallback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    case ZIP_SOURCE_OPEN:
      if (Err e = s->compressor->Begin(s->id)) {
        s->Record(e, ZIP_ER_OPEN);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      if (s->done) return 0;
      auto got = s->compressor->Read(data, static_cast<std::size_t>(len));
      if (!got) {
        s->Record(got.error(), ZIP_ER_READ);
        return -1;
      }
      if (*got == 0) {
        s->summary = s->compressor->End();
        s->done = true;
      }
      return static_cast<zip_int64_t>(*got);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) return -1;
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // Already deflated: copied as it is, never compressed again.
      st->comp_method = ZIP_CM_DEFLATE;
      st->size = s->size;
      st->mtime = s->mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD;
      if (s->done) {
        st->size = s->summary.size;
        st->comp_size = s->summary.compressedSize;
        st->crc = s->summary.crc;
        st->valid |= ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      delete s;
      return 0;
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

class Packer {
 public:
  Packer(zip_t* za, CopyErrors* errors, EntryCompressor* compressor)
      : za_(za), errors_(errors), compressor_(compressor) {}

  // Adds the path under the entry name (already tested against the ignore
  // rules). The context must outlive the archive's end. Other kinds of file (sockets, pipes, devices) have no content to
  // pack and give no entry.
  Err Add(const std::string& path, const std::string& name, const platform::FileInfo& linfo,
          const std::string& context) {
    platform::FileInfo info = linfo;
    if (linfo.isSymlink) {
      auto target = platform::StatFile(path, true);
      if (!target) return target.error();
      info = *target;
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
      // cannot be opened; its content is read by the compressor's workers.
      if (auto probe = platform::File::OpenRegular(path); !probe) return probe.error();
      auto* fsrc = new FileSource;
      fsrc->context = &context;
      fsrc->compressor = compressor_;
      fsrc->id = compressor_->Add(path, info.size);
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
  EntryCompressor* compressor_;
  size_t entries_ = 0;
};

// An ignore file that governs the paths of a walk below its folder, with
// the last of its lines that matched a folder between it and those paths.
struct Governing {
  const GitIgnore* rules;
  std::string dir;
  int above;  // -1: none
};

// What the ignore files say about one path, and what they hand on to the
// paths below it when it is a folder.
struct Verdict {
  bool ignored = false;
  bool skipContents = false;  // everything below is ignored as well
  std::vector<Governing> forContents;
};

struct ArchiveJob {
  Packer* packer;
  IgnoreMap* ignores;
  std::string excludedName;
  platform::FileInfo dest;

  bool IsDestination(const platform::FileInfo& info) const {
    return info.isRegular && info.dev == dest.dev && info.ino == dest.ino;
  }

  static std::string Rel(const std::string& dir, const std::string& path) {
    return path.substr(dir == "/" ? 1 : dir.size() + 1);
  }

  // The ignore files of the folders above a path that no walk came down
  // through (the root of a source, an extra file), each with its lines
  // matched against the folders in between.
  std::vector<Governing> GoverningAbove(const std::string& path) const {
    std::vector<Governing> out;
    if (ignores->byFolder.empty()) return out;
    std::string dir = Parent(path);
    while (true) {
      auto it = ignores->byFolder.find(dir);
      if (it != ignores->byFolder.end()) out.push_back({&it->second, dir, it->second.LastLineAbove(Rel(dir, path))});
      std::string up = Parent(dir);
      if (up == dir) break;
      dir = std::move(up);
    }
    return out;
  }

  // Ignored when one governing file ignores it: files do not override each
  // other. Below an ignored folder the walk goes on only while a later
  // negation line of each file that ignores it could bring a path back.
  Verdict Decide(const std::string& path, bool isDir, const std::vector<Governing>& governing) const {
    Verdict v;
    if (!excludedName.empty() && Base(path) == excludedName) {
      v.ignored = v.skipContents = true;
      return v;
    }
    for (const auto& g : governing) {
      std::string rel = Rel(g.dir, path);
      int line = g.rules->LastMatchingLine(rel, isDir, g.above);
      if (g.rules->Ignores(line)) {
        v.ignored = true;
        if (isDir && !g.rules->MayReincludeBelow(rel, line)) v.skipContents = true;
      }
      if (isDir) v.forContents.push_back({g.rules, g.dir, line});
    }
    if (isDir && !v.skipContents) {
      auto own = ignores->byFolder.find(path);
      if (own != ignores->byFolder.end()) v.forContents.push_back({&own->second, path, -1});
    } else {
      v.forContents.clear();
    }
    return v;
  }

  bool IsIgnored(const std::string& path, bool isDir) const {
    return Decide(path, isDir, GoverningAbove(path)).ignored;
  }

  // The folder first, then its contents in ascending byte order of their
  // names, depth first. Each path is matched by itself, with what the
  // folders above it were matched against handed down the walk.
  Err Walk(const std::string& path, const std::string& name, const std::string& context,
           const std::vector<Governing>* governing = nullptr) {
    auto stat = platform::StatFile(path, false);
    if (!stat) return stat.error();
    platform::FileInfo linfo = *stat;
    if (!governing && linfo.isSymlink) {
      // A source given as a link to a folder is packed as that folder.
      if (auto target = platform::StatFile(path, true); target && target->isDir) linfo = *target;
    }
    if (IsDestination(linfo)) return nullptr;
    Verdict v = Decide(path, linfo.isDir, governing ? *governing : GoverningAbove(path));
    if (!v.ignored) {
      if (Err e = packer->Add(path, name, linfo, context)) return e;
    }
    if (!linfo.isDir || v.skipContents) return nullptr;
    auto names = platform::ListDir(path);
    if (!names) return names.error();
    std::sort(names->begin(), names->end());
    for (const auto& n : *names) {
      if (Err e = Walk(Join(path, n), name + "/" + n, context, &v.forContents)) return e;
    }
    return nullptr;
  }
};

}  // namespace

Err zipArchiver::Archive(const std::vector<std::string>& sources, const std::string& destination,
                         const std::string& ignoreFileName, const std::string& excludedName,
                         const std::vector<std::string>& extraFiles) {
  auto created = platform::File::Create(destination, 0666, false);
  if (!created) return created.error();
  platform::File out = std::move(*created);
  ArchiveJob job;
  auto dest = platform::StatFile(destination, true);
  if (!dest) return dest.error();
  job.dest = *dest;

  // Declared before the archive: its workers must stop only after every
  // source that refers to them is gone.
  EntryCompressor compressor(kDeflateLevel);
  // What each entry's errors are named after: one text for each source,
  // kept until the archive is finished, when the entries' data is copied.
  std::deque<std::string> contexts;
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
  Packer packer(za, &copyErrors, &compressor);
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
      if (!platform::StatFile(extra, true)) continue;  // nothing there: skipped
      std::string path = AbsoluteClean(extra);
      auto linfo = platform::StatFile(path, false);
      if (!linfo) return model::Wrapf(linfo.error(), "add {}: {}", extra, linfo.error());
      if (job.IsIgnored(path, linfo->isDir)) continue;
      const std::string& context = contexts.emplace_back(fmt::format("add {}", extra));
      if (Err e = packer.Add(path, Base(path), *linfo, context)) return model::Wrapf(e, "{}: {}", context, e);
    }
    for (size_t i = 0; i < sources.size(); ++i) {
      const std::string& context = contexts.emplace_back(fmt::format("process source {}", sources[i]));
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
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    n = static_cast<unsigned>(std::min<size_t>(n, files.size()));
    running_ = n;
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~FileWriters() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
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
    if (--running_ == 0) {
      for (size_t i = next_; i < jobs_.size(); ++i) {
        jobs_[i].done = true;
        if (!jobs_[i].err) jobs_[i].err = model::New("extract: stopped after an earlier failure");
      }
    }
    cv_.notify_all();
  }

  std::string archivePath_;
  std::vector<Job> jobs_;
  std::vector<std::thread> workers_;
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
