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

constexpr int kDeflateLevel = 6;
constexpr size_t kMaxIgnoreReaders = 10;
// An ignore file is a list of patterns: a larger one is no ignore file.
constexpr std::uint64_t kMaxIgnoreFile = 1 << 20;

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

}  // namespace kestro::archiver
