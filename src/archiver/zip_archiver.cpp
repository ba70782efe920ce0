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
#include "archiver/zip_writer.hpp"
#include "logger/logger.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/fs_path.hpp"
#include "platform/thread.hpp"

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
      // No thread to be had: the folders wait for the running readers, or
      // for Finish when there are none.
      if (idle_ == 0 && threads_.size() < max_) {
        if (auto t = platform::WorkerThread::Start([this] { Work(); })) threads_.push_back(std::move(*t));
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
    for (auto& t : threads_) t.Join();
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
  std::vector<platform::WorkerThread> threads_;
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
    auto entries = platform::ListDirEntries(dir);
    if (!entries) {
      logger::Error("generateIgnoreMap", entries.error());
      io.Print(fmt::format("Error reading ignore files: {}\n", entries.error()));
      continue;
    }
    for (const auto& e : *entries) {
      if (e.name == ignoreFileName) pool.Submit(dir);
    }
    for (const auto& e : *entries) {
      if (e.kind == platform::DirEntry::Kind::Other) continue;
      std::string child = Join(dir, e.name);
      if (e.kind == platform::DirEntry::Kind::Unknown) {
        auto info = platform::StatFile(child, false);
        if (!info || !info->isDir) continue;  // no folder, or vanished meanwhile
      }
      stack.push_back(std::move(child));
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
  // The calling thread walks the first source meanwhile: it would only wait.
  std::vector<platform::WorkerThread> walkers;
  for (size_t i = 1; i < roots.size(); ++i) {
    auto t = platform::WorkerThread::Start([&, i] { WalkForIgnoreFiles(roots[i], ignoreFileName, pool, io); });
    if (t) {
      walkers.push_back(std::move(*t));
    } else {
      WalkForIgnoreFiles(roots[i], ignoreFileName, pool, io);
    }
  }
  if (!roots.empty()) WalkForIgnoreFiles(roots[0], ignoreFileName, pool, io);
  for (auto& w : walkers) w.Join();
  pool.Finish();
}

// ---------------------------------------------------------------------------
// Writing.

// Entries go out in walk order as soon as their data is ready: the walk
// queues them, the compressor's workers deflate the files ahead of the
// writer, and the walk's thread writes the oldest whenever more than
// kPending wait. Only the queue and the central directory stay in memory.
class Packer {
 public:
  static constexpr std::size_t kPending = 1024;

  Packer(ZipWriter* writer, EntryCompressor* compressor) : writer_(writer), compressor_(compressor) {}

  // Adds the path under the entry name (already tested against the ignore
  // rules). The context names the entry's errors while its data is copied,
  // and must outlive the archive's end. Other kinds of file (sockets, pipes,
  // devices) have no content to pack and give no entry.
  Err Add(const std::string& path, const std::string& name, const platform::FileInfo& linfo,
          const std::string& context) {
    platform::FileInfo info = linfo;
    if (linfo.isSymlink) {
      auto target = platform::StatFile(path, true);
      if (!target) return target.error();
      info = *target;
    }
    Pending p;
    p.context = &context;
    unsigned type;
    if (info.isDir) {
      p.header.name = name.back() == '/' ? name : name + "/";
      type = kTypeDir;
    } else if (info.isRegular) {
      // Fail here, on the calling thread and in walk order, for a file that
      // cannot be opened; its content is read by the compressor's workers.
      if (Err e = platform::CheckOpens(path)) return e;
      p.header.name = name;
      p.file = true;
      p.size = info.size;
      p.id = compressor_->Add(path, info.size);
      type = kTypeFile;
    } else {
      return nullptr;
    }
    p.header.mtime = static_cast<std::time_t>(info.mtime);
    std::uint32_t attrs = (static_cast<std::uint32_t>(type | info.mode) << 16);
    if (info.isDir) attrs |= kDosDir;
    if ((info.mode & 0200) == 0) attrs |= kDosReadOnly;
    p.header.attrs = attrs;
    pending_.push_back(std::move(p));
    while (pending_.size() > kPending) {
      if (Err e = WriteNext()) return e;
    }
    return nullptr;
  }

  // Writes what waits and the central directory.
  Err Finish() {
    while (!pending_.empty()) {
      if (Err e = WriteNext()) return e;
    }
    return writer_->Finish();
  }

  // Set once an entry's data could not be copied; its error names the entry
  // already.
  bool CopyFailed() const { return copyFailed_; }

 private:
  struct Pending {
    EntryHeader header;
    const std::string* context = nullptr;
    bool file = false;
    std::uint64_t size = 0;
    std::size_t id = 0;
  };

  Err WriteNext() {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    Err e = p.file ? CopyFile(p) : writer_->AddFolder(p.header);
    if (e) {
      copyFailed_ = true;
      return model::Wrapf(e, "{}: {}", *p.context, e);
    }
    return nullptr;
  }

  Err CopyFile(const Pending& p) {
    if (Err e = compressor_->Begin(p.id)) return e;
    if (Err e = writer_->BeginFile(p.header, p.size, kDeflateLevel)) return e;
    unsigned char buf[64 * 1024];
    while (true) {
      auto got = compressor_->Read(buf, sizeof buf);
      if (!got) return got.error();
      if (*got == 0) break;
      if (Err e = writer_->Write(buf, *got)) return e;
    }
    EntrySummary summary = compressor_->End();
    return writer_->EndFile(summary.size, summary.crc);
  }

  ZipWriter* writer_;
  EntryCompressor* compressor_;
  std::deque<Pending> pending_;
  bool copyFailed_ = false;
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

  auto writer = ZipWriter::Open(out);
  if (!writer) return writer.error();
  // Declared after the writer: its workers stop before the writer goes.
  EntryCompressor compressor(kDeflateLevel);
  // What each entry's errors are named after: one text for each source,
  // kept until the archive is finished.
  std::deque<std::string> contexts;
  Packer packer(writer->get(), &compressor);
  IgnoreMap ignores;
  job.packer = &packer;
  job.ignores = &ignores;
  job.excludedName = excludedName;

  auto run = [&]() -> Err {
    // An entry's copy failure already names its source.
    auto named = [&](const std::string& context, const Err& e) {
      return packer.CopyFailed() ? e : model::Wrapf(e, "{}: {}", context, e);
    };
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
      if (Err e = packer.Add(path, Base(path), *linfo, context)) return named(context, e);
    }
    for (size_t i = 0; i < sources.size(); ++i) {
      const std::string& context = contexts.emplace_back(fmt::format("process source {}", sources[i]));
      if (Err e = job.Walk(roots[i], Base(roots[i]), context)) return named(context, e);
    }
    return nullptr;
  };
  Err err = run();

  // Finished on every way out: whatever was added is written with its
  // central directory, unless an entry's data could not be copied, when the
  // archive is left as far as it got. A failure here fails the whole call.
  if (!packer.CopyFailed()) {
    if (Err e = packer.Finish(); e && !err) err = e;
  }
  (*writer)->Abandon();  // nothing to do once finished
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
