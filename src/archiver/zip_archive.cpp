#include "archiver/zip_archiver.hpp"

#include "util/strings.hpp"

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
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "archiver/entry_compressor.hpp"
#include "archiver/gitignore.hpp"
#include "archiver/paths.hpp"
#include "archiver/zip_writer.hpp"
#include "logger/logger.hpp"
#include "platform/files.hpp"
#include "platform/fs_path.hpp"
#include "platform/platform.hpp"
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
      // Links are not followed into; files and the rest hold no ignore files.
      if (e.kind != platform::DirEntry::Kind::Folder && e.kind != platform::DirEntry::Kind::Unknown) continue;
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

// Outside text (names in a cloned project) reaches the terminal with its
// control characters escaped, as every other outside text is.
std::string Shown(std::string_view text) { return util::EscapeControls(text); }

// A path left out of the archive, and why, on standard error: the archive
// goes on without it, as zip and tar do.
void Warn(term::IO& io, const std::string& name, const std::string& why) {
  std::lock_guard<std::recursive_mutex> lk(io.OutMutex());
  io.ErrOut() << "warning: " << Shown(name) << " left out: " << Shown(why) << "\n";
  io.ErrOut().flush();
}

// What the walk hands on, in walk order: the archive's entries. The walk
// decides what is packed and under which name; what becomes of each entry
// is the sink's (the packer writes it; a listing of what an archive would
// hold can take the same walk).
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // A folder under the entry name, with what the file system says of it.
  // The context names the entry's errors, and outlives the walk.
  virtual Err AddFolder(const std::string& name, const platform::FileInfo& info, const std::string& context) = 0;
  // A regular file (or a link to one that stays inside the source) under the entry name.
  virtual Err AddFile(const std::string& path, const std::string& name, const std::string& context) = 0;
};

// Entries go out in walk order as soon as their data is ready: the walk
// queues them, the compressor's workers open, read and deflate the files
// ahead of the writer, and the walk's thread writes the oldest whenever
// more than kPending wait. Only the queue and the central directory stay
// in memory.
class Packer : public EntrySink {
 public:
  static constexpr std::size_t kPending = 1024;

  Packer(ZipWriter* writer, EntryCompressor* compressor, term::IO& io)
      : writer_(writer), compressor_(compressor), io_(io) {}

  // A folder under the entry name, with what the file system says of it.
  // The context names the entry's errors while it is written, and must
  // outlive the archive's end.
  Err AddFolder(const std::string& name, const platform::FileInfo& info, const std::string& context) override {
    Pending p;
    p.context = &context;
    p.name = name.back() == '/' ? name : name + "/";
    p.info = info;
    return Queue(std::move(p));
  }

  // A file under the entry name: a worker opens it, and its size, time and
  // mode come from that open.
  Err AddFile(const std::string& path, const std::string& name, const std::string& context) override {
    Pending p;
    p.context = &context;
    p.name = name;
    p.file = true;
    p.id = compressor_->Add(path);
    return Queue(std::move(p));
  }

  // Writes what waits and the central directory. After a failed entry
  // nothing more is written but the directory of what came before it.
  Err Finish() {
    while (!pending_.empty()) {
      if (Err e = WriteNext()) return e;
    }
    return writer_->Finish();
  }

  // Set once an entry's data could not be copied; its error names the entry
  // already.
  bool CopyFailed() const { return copyFailed_; }
  // Set once an entry failed before anything of it was written.
  bool EntryFailed() const { return entryFailed_; }

 private:
  struct Pending {
    std::string name;
    const std::string* context = nullptr;
    bool file = false;
    std::size_t id = 0;
    platform::FileInfo info;  // a folder's
  };

  Err Queue(Pending p) {
    pending_.push_back(std::move(p));
    while (pending_.size() > kPending) {
      if (Err e = WriteNext()) return e;
    }
    return nullptr;
  }

  static EntryHeader Header(const std::string& name, const platform::FileInfo& info, bool dir) {
    EntryHeader h;
    h.name = name;
    h.mtime = static_cast<std::time_t>(info.mtime);
    std::uint32_t attrs = (static_cast<std::uint32_t>((dir ? kTypeDir : kTypeFile) | info.mode) << 16);
    if (dir) attrs |= kDosDir;
    if ((info.mode & 0200) == 0) attrs |= kDosReadOnly;
    h.attrs = attrs;
    return h;
  }

  Err WriteNext() {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    Err e = p.file ? CopyFile(p) : writer_->AddFolder(Header(p.name, p.info, true));
    if (e) {
      if (!copyFailed_) {
        // Nothing of it was written: the archive ends, whole, before it.
        entryFailed_ = true;
        pending_.clear();
      }
      return model::Wrapf(e, "{}: {}", *p.context, e);
    }
    return nullptr;
  }

  Err CopyFile(const Pending& p) {
    auto opened = compressor_->Begin(p.id);
    if (!opened || opened->skipped) {
      compressor_->End();
      if (opened) return nullptr;  // the archive itself, or no regular file any more
      // Removed since the walk listed it (an editor's swap file), or a link
      // that leads nowhere: no entry, and the archive goes on.
      if (FileGone(opened.error())) {
        Warn(io_, p.name, model::Text(opened.error()));
        return nullptr;
      }
      return opened.error();
    }
    const platform::FileInfo& info = opened->info;
    if (Err e = writer_->BeginFile(Header(p.name, info, false), info.size, kDeflateLevel)) {
      compressor_->End();
      copyFailed_ = true;
      return e;
    }
    while (true) {
      auto got = compressor_->Next();
      if (!got) {
        compressor_->End();
        copyFailed_ = true;
        return got.error();
      }
      if (got->empty()) break;
      if (Err e = writer_->Write(got->data(), got->size())) {
        compressor_->End();
        copyFailed_ = true;
        return e;
      }
    }
    EntrySummary summary = compressor_->End();
    if (Err e = writer_->EndFile(summary.size, summary.crc)) {
      copyFailed_ = true;
      return e;
    }
    return nullptr;
  }

  ZipWriter* writer_;
  EntryCompressor* compressor_;
  term::IO& io_;
  std::deque<Pending> pending_;
  bool copyFailed_ = false;
  bool entryFailed_ = false;
};

// The entries as a list: what a dry run of a publish shows.
class Listing : public EntrySink {
 public:
  explicit Listing(term::IO& io) : io_(io) {}

  Err AddFolder(const std::string& name, const platform::FileInfo&, const std::string&) override {
    entries_.push_back({name.back() == '/' ? name : name + "/", 0, true});
    return nullptr;
  }

  // Opened as the packer's workers open it: what is no longer there is
  // left out with a warning, what is no regular file any more fails.
  Err AddFile(const std::string& path, const std::string& name, const std::string&) override {
    platform::FileInfo info;
    auto opened = platform::File::OpenRegular(path, &info);
    if (!opened) {
      if (platform::NothingThere(opened.error())) {
        Warn(io_, name, model::Text(opened.error()));
        return nullptr;
      }
      return opened.error();
    }
    entries_.push_back({name, info.size, false});
    return opened->Close();
  }

  std::vector<ListedEntry> Take() { return std::move(entries_); }

 private:
  term::IO& io_;
  std::vector<ListedEntry> entries_;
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

// How deep a source's folders may nest: the walk goes down one call a
// level, and a tree deeper than this is no project.
constexpr int kMaxDepth = 256;

struct ArchiveJob {
  EntrySink* packer;
  IgnoreMap* ignores;
  term::IO* io;
  std::string excludedName;
  // The source being walked, with every link resolved: links that lead out
  // of it are not followed.
  std::string realRoot;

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

  // Adds what a path is once links are followed: a folder's entry (a link
  // to a folder is not followed into), a file, or nothing for pipes,
  // sockets and devices.
  Err AddAs(const std::string& path, const std::string& name, const platform::FileInfo& info,
            const std::string& context) {
    if (info.isDir) return packer->AddFolder(name, info, context);
    if (info.isRegular) return packer->AddFile(path, name, context);
    return nullptr;
  }

  // Where a link inside the source leads, when that is still inside it;
  // otherwise the link is named on standard error and left out (a cloned
  // project's README.tf -> ~/.aws/credentials must not be uploaded). A link
  // that leads nowhere, or into a loop, is left out the same way.
  Result<std::optional<platform::FileInfo>> FollowLink(const std::string& path, const std::string& name) {
    auto target = platform::StatFile(path, true);
    if (!target) {
      if (!platform::NothingThere(target.error())) return Fail(target.error());
      Warn(*io, name, model::Text(target.error()));
      return std::optional<platform::FileInfo>();
    }
    std::error_code ec;
    fs::path real = fs::canonical(platform::FsPath(path), ec);
    if (ec) {
      Warn(*io, name, fmt::format("resolve {}: {}", platform::ShownPath(path), platform::ErrorText(ec)));
      return std::optional<platform::FileInfo>();
    }
    auto u8 = real.generic_u8string();
    std::string resolved(u8.begin(), u8.end());
    bool inside = resolved == realRoot ||
                  (resolved.size() > realRoot.size() && resolved.compare(0, realRoot.size(), realRoot) == 0 &&
                   (realRoot.back() == '/' || resolved[realRoot.size()] == '/'));
    if (!inside) {
      Warn(*io, name,
           fmt::format("a symbolic link to {}, outside {}", platform::ShownPath(resolved),
                       platform::ShownPath(realRoot)));
      return std::optional<platform::FileInfo>();
    }
    return std::optional<platform::FileInfo>(*target);
  }

  // A source: a folder is walked, a file (or a link to either) gives one
  // entry.
  Err WalkSource(const std::string& path, const std::string& name, const std::string& context) {
    auto stat = platform::StatFile(path, false);
    if (!stat) return stat.error();
    platform::FileInfo info = *stat;
    if (info.isSymlink) {
      // A source given as a link is packed as what it leads to.
      auto target = platform::StatFile(path, true);
      if (!target) return target.error();
      info = *target;
    }
    std::error_code ec;
    fs::path real = fs::canonical(platform::FsPath(path), ec);
    auto u8 = (ec ? platform::FsPath(path) : real).generic_u8string();
    realRoot.assign(u8.begin(), u8.end());
    Verdict v = Decide(path, info.isDir, GoverningAbove(path));
    if (!v.ignored) {
      if (Err e = AddAs(path, name, info, context)) return e;
    }
    if (!info.isDir || v.skipContents) return nullptr;
    return WalkFolder(path, name, context, v.forContents, 1);
  }

  // A folder's contents in ascending byte order of their names, depth
  // first, each folder before what it holds. Each path is matched by
  // itself, with what the folders above it were matched against handed
  // down the walk. What the listing says of each name spares a look at
  // every file: files are opened by the workers, once.
  Err WalkFolder(const std::string& path, const std::string& name, const std::string& context,
                 const std::vector<Governing>& governing, int depth) {
    if (depth > kMaxDepth)
      return model::Errorf("{}: folders nested more than {} deep", platform::ShownPath(path), kMaxDepth);
    auto listed = platform::ListDirEntries(path);
    if (!listed) return listed.error();
    std::vector<platform::DirEntry>& entries = *listed;
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    using Kind = platform::DirEntry::Kind;
    for (const auto& entry : entries) {
      std::string child = Join(path, entry.name);
      std::string childName = name + "/" + entry.name;
      Kind kind = entry.kind;
      std::optional<platform::FileInfo> info;
      if (kind == Kind::Unknown || kind == Kind::Folder) {
        auto stat = platform::StatFile(child, false);
        if (!stat) {
          // Removed since the listing: nothing to pack.
          if (!platform::NothingThere(stat.error())) return stat.error();
          Warn(*io, childName, model::Text(stat.error()));
          continue;
        }
        info = *stat;
        kind = info->isDir ? Kind::Folder : info->isRegular ? Kind::File : info->isSymlink ? Kind::Link : Kind::Other;
      }
      if (kind == Kind::Other) continue;
      Verdict v = Decide(child, kind == Kind::Folder, governing);
      if (kind == Kind::File) {
        if (!v.ignored) {
          if (Err e = packer->AddFile(child, childName, context)) return e;
        }
        continue;
      }
      if (kind == Kind::Link) {
        if (v.ignored) continue;
        auto target = FollowLink(child, childName);
        if (!target) return target.error();
        if (*target) {
          if (Err e = AddAs(child, childName, **target, context)) return e;
        }
        continue;
      }
      if (!v.ignored) {
        if (Err e = packer->AddFolder(childName, *info, context)) return e;
      }
      if (v.skipContents) continue;
      if (Err e = WalkFolder(child, childName, context, v.forContents, depth + 1)) return e;
    }
    return nullptr;
  }
};

// The walk of Archive and List: the ignore files read first, then the extra
// files at the top, then each source under its base name, every entry
// handed to the job's sink in the order the archive holds them. `named`
// gives an error the context it was met in; contexts stay until the sink
// is done with them.
Err WalkAll(ArchiveJob& job, const std::vector<std::string>& sources, const std::string& ignoreFileName,
            const std::vector<std::string>& extraFiles, std::deque<std::string>& contexts,
            const std::function<Err(const std::string&, const Err&)>& named) {
  std::map<std::string, bool> seen;
  std::vector<std::string> roots;
  for (const auto& s : sources) {
    std::string root = AbsoluteClean(s);
    std::string base = Base(root);
    if (seen.count(base)) return model::Errorf("duplicate folder name found: {}", base);
    seen[base] = true;
    roots.push_back(root);
  }
  if (!ignoreFileName.empty()) BuildIgnoreMap(roots, ignoreFileName, *job.ignores, *job.io);

  for (const auto& extra : extraFiles) {
    if (!platform::StatFile(extra, true)) continue;  // nothing there: skipped
    std::string path = AbsoluteClean(extra);
    auto linfo = platform::StatFile(path, false);
    if (!linfo) return model::Wrapf(linfo.error(), "add {}: {}", extra, linfo.error());
    if (job.IsIgnored(path, linfo->isDir)) continue;
    const std::string& context = contexts.emplace_back(fmt::format("add {}", extra));
    platform::FileInfo info = *linfo;
    if (info.isSymlink) {
      auto target = platform::StatFile(path, true);
      if (!target) return named(context, target.error());
      info = *target;
    }
    if (Err e = job.AddAs(path, Base(path), info, context)) return named(context, e);
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string& context = contexts.emplace_back(fmt::format("process source {}", sources[i]));
    if (Err e = job.WalkSource(roots[i], Base(roots[i]), context)) return named(context, e);
  }
  return nullptr;
}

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

  auto writer = ZipWriter::Open(out);
  if (!writer) return writer.error();
  // Declared after the writer: its workers stop before the writer goes.
  EntryCompressor compressor(kDeflateLevel);
  // Whatever path leads to it, the archive is not packed into itself.
  compressor.SetSkipped(dest->dev, dest->ino);
  // What each entry's errors are named after: one text for each source,
  // kept until the archive is finished.
  std::deque<std::string> contexts;
  Packer packer(writer->get(), &compressor, io_);
  IgnoreMap ignores;
  job.packer = &packer;
  job.ignores = &ignores;
  job.io = &io_;
  job.excludedName = excludedName;

  // A failed entry's error already names its source.
  auto named = [&](const std::string& context, const Err& e) {
    return packer.CopyFailed() || packer.EntryFailed() ? e : model::Wrapf(e, "{}: {}", context, e);
  };
  Err err = WalkAll(job, sources, ignoreFileName, extraFiles, contexts, named);

  // Finished on every way out: whatever was added is written with its
  // central directory, unless an entry's data could not be copied, when the
  // archive is left as far as it got. A failure here fails the whole call.
  if (!packer.CopyFailed()) {
    // What waited came before whatever stopped the walk: its failure is
    // the first.
    if (Err e = packer.Finish(); e && (!err || packer.EntryFailed() || packer.CopyFailed())) err = e;
  }
  (*writer)->Abandon();  // nothing to do once finished
  if (Err e = out.Close(); e && !err) err = e;
  return err;
}

Result<std::vector<ListedEntry>> zipArchiver::List(const std::vector<std::string>& sources,
                                                   const std::string& ignoreFileName, const std::string& excludedName,
                                                   const std::vector<std::string>& extraFiles) {
  Listing listing(io_);
  IgnoreMap ignores;
  ArchiveJob job;
  job.packer = &listing;
  job.ignores = &ignores;
  job.io = &io_;
  job.excludedName = excludedName;
  std::deque<std::string> contexts;
  auto named = [](const std::string& context, const Err& e) { return model::Wrapf(e, "{}: {}", context, e); };
  if (Err e = WalkAll(job, sources, ignoreFileName, extraFiles, contexts, named)) return Fail(e);
  return listing.Take();
}

}  // namespace kestro::archiver
