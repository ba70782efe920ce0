// Unpacking an archive that came from elsewhere (the platform's answer to
// `bprint prepare`). Every entry is checked before anything is written; the
// files are then inflated on every core, and only once every one of them is
// written does anything take the place of what the destination held. A
// failure, or an interrupt or termination of the run, leaves the destination
// as it was.
//
// zlib's minizip reads the archive: it walks the central directory one record
// at a time, so memory does not grow with the number of entries (a reader
// that loads the whole directory, as libzip did before it, holds about 460
// bytes an entry, and once more for every reader). The walk is repeated
// instead: checking, making folders, writing, putting in place, each pass
// over the same records.
#include "archiver/zip_archiver.hpp"

#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "archiver/paths.hpp"
#include "logger/logger.hpp"
#include "platform/cleanup.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/thread.hpp"
#include "util/strings.hpp"

namespace kestro::archiver {

using namespace detail;

namespace {

// What Extract writes from an archive it was given: at most this much in
// all, and at most kMaxExpansion bytes for each byte of the archive once
// past kExpansionFloor (a few small files of repeated text may compress
// better than that, a whole answer of source files does not).
constexpr std::uint64_t kMaxExtracted = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxExpansion = 100;
constexpr std::uint64_t kExpansionFloor = 1 << 20;

constexpr std::size_t kCopyBuffer = 64 * 1024;
// Each of a reader's two windows on the archive: minizip reads a directory
// record a few bytes at a time and seeks before every entry.
constexpr std::size_t kReadWindow = 64 * 1024;
// Entries a worker takes at a time; the first pass notes where each group
// begins in the directory (16 bytes a group). Archives list a folder's files
// together, and a file system creates the files of one folder one at a
// time: groups this large seldom put two workers in one folder (with 64,
// two processors did 1.3 processors' work on 200,000 small files).
constexpr std::uint64_t kBatch = 256;
// Creating files is what takes the time with many small ones, and the file
// system creates them side by side: up to 16 at once still gained here.
constexpr unsigned kMaxWorkers = 16;
// What a path needs beyond its own length: the names of the temporary files
// beside a target (".kestro-", 16 hex digits, "-", the entry's number, ".tmp")
// and of the stand-in of a new destination folder.
constexpr std::size_t kTempRoom = 64;
constexpr std::size_t kShownName = 160;

#if defined(_WIN32) || defined(__APPLE__)
// The file system takes names that differ in the case of letters (and, on
// Windows, in trailing dots and spaces) for one name.
constexpr bool kFoldedNames = true;
#else
constexpr bool kFoldedNames = false;
#endif

// How a file system that folds case and drops trailing dots and spaces
// (Windows, macOS) sees a name.
std::string Folded(std::string_view element) {
  while (!element.empty() && (element.back() == '.' || element.back() == ' ')) element.remove_suffix(1);
  return util::AsciiLower(std::string(element));
}

// Names that are not UTF-8 come from the zip format's own code page, IBM 437
// (what older Windows tools write), as other readers take them.
std::string FromCp437(std::string_view s) {
  static constexpr char16_t kHigh[128] = {
      0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
      0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
      0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
      0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
      0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
      0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
      0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
      0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
      0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
      0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
      continue;
    }
    char16_t u = kHigh[c - 0x80];
    if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
  return out;
}

// An entry's name as an error shows it: NUL spelled out, and a name of
// thousands of elements cut short.
std::string Shown(const std::string& name) {
  std::string s = name;
  for (std::size_t at = s.find('\0'); at != std::string::npos; at = s.find('\0', at + 4)) s.replace(at, 1, "\\x00");
  if (s.size() <= kShownName) return s;
  std::size_t cut = kShownName;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}\u2026 ({} bytes)", s.substr(0, cut), name.size());
}

// minizip's outcomes in the words users saw from the reader before it
// (libzip's).
std::string UnzText(int rc) {
  switch (rc) {
    case UNZ_ERRNO:
      return "Read error";
    case UNZ_BADZIPFILE:
    case UNZ_END_OF_LIST_OF_FILE:
      return "Zip archive inconsistent";
    case UNZ_CRCERROR:
      return "CRC error";
    default:
      return "Internal error";
  }
}

// ---- the archive under minizip ----------------------------------------------

// The archive file, shared by every reader through positioned reads.
struct Source {
  platform::File file;
  std::uint64_t size = 0;
};

// One reader's position on the source, and two windows of what it read
// last: minizip goes back and forth between the directory record of an
// entry and its data, each read in order, so each window serves many entries
// before it moves on.
struct Stream {
  struct Window {
    std::uint64_t start = 0;
    std::size_t len = 0;
    std::unique_ptr<char[]> bytes;
    std::uint64_t used = 0;  // when it last served a read
  };
  Source* src = nullptr;
  std::uint64_t pos = 0, reads = 0;
  Window windows[2];
  Err error;  // the first read that failed
};

struct Opener {
  Source* src = nullptr;
  Stream* opened = nullptr;
};

voidpf ZCALLBACK OpenStream(voidpf opaque, const void*, int) {
  auto* o = static_cast<Opener*>(opaque);
  auto s = std::make_unique<Stream>();
  s->src = o->src;
  for (auto& w : s->windows) w.bytes = std::make_unique_for_overwrite<char[]>(kReadWindow);
  o->opened = s.get();
  return s.release();
}

uLong ZCALLBACK ReadStream(voidpf, voidpf stream, void* out, uLong size) {
  auto* s = static_cast<Stream*>(stream);
  char* o = static_cast<char*>(out);
  uLong done = 0;
  while (done < size && !s->error) {
    Stream::Window* hit = nullptr;
    for (auto& w : s->windows) {
      if (s->pos >= w.start && s->pos < w.start + w.len) hit = &w;
    }
    if (hit) {
      auto off = static_cast<std::size_t>(s->pos - hit->start);
      std::size_t n = std::min<std::size_t>(size - done, hit->len - off);
      std::memcpy(o + done, hit->bytes.get() + off, n);
      done += static_cast<uLong>(n);
      s->pos += n;
      hit->used = ++s->reads;
      continue;
    }
    if (size - done >= kReadWindow) {
      // A large read goes straight to its buffer.
      auto got = s->src->file.ReadAt(o + done, size - done, s->pos);
      if (!got) {
        s->error = got.error();
        break;
      }
      if (*got == 0) break;
      done += static_cast<uLong>(*got);
      s->pos += *got;
      continue;
    }
    Stream::Window& w = s->windows[0].used <= s->windows[1].used ? s->windows[0] : s->windows[1];
    auto got = s->src->file.ReadAt(w.bytes.get(), kReadWindow, s->pos);
    if (!got) {
      s->error = got.error();
      break;
    }
    if (*got == 0) break;
    w.start = s->pos;
    w.len = *got;
    w.used = ++s->reads;
  }
  return done;
}

uLong ZCALLBACK WriteStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellStream(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->pos; }

long ZCALLBACK SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<Stream*>(stream);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      s->pos = offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
      s->pos += offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_END:
      s->pos = s->src->size + offset;
      return 0;
    default:
      return -1;
  }
}

int ZCALLBACK CloseStream(voidpf, voidpf stream) {
  delete static_cast<Stream*>(stream);
  return 0;
}

int ZCALLBACK ErrorStream(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->error ? 1 : 0; }

// An entry's directory record as minizip reads it.
struct RawEntry {
  unz_file_info64 info{};
  std::string name;  // the bytes of the name
};

// The archive open through minizip, at one entry at a time, with what it
// needs to inflate one.
class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (inflating_) inflateEnd(&zs_);
    if (z_) unzClose(z_);
  }

  static Result<std::unique_ptr<Reader>> Open(Source& src) {
    auto r = std::make_unique<Reader>();
    r->opener_.src = &src;
    zlib_filefunc64_def funcs{OpenStream, ReadStream,  WriteStream, TellStream,
                              SeekStream, CloseStream, ErrorStream, &r->opener_};
    r->z_ = unzOpen2_64("", &funcs);
    if (!r->z_) return Fail(model::New("zip: Not a zip archive"));
    r->in_ = std::make_unique_for_overwrite<unsigned char[]>(kCopyBuffer);
    r->out_ = std::make_unique_for_overwrite<unsigned char[]>(kCopyBuffer);
    return r;
  }

  // minizip's failure as an error: the read error of the source when there
  // was one.
  Err Failure(int rc) const {
    if (opener_.opened && opener_.opened->error) return opener_.opened->error;
    return model::New("zip: " + UnzText(rc));
  }

  Result<std::uint64_t> Count() {
    unz_global_info64 gi{};
    if (int rc = unzGetGlobalInfo64(z_, &gi); rc != UNZ_OK) return Fail(Failure(rc));
    return static_cast<std::uint64_t>(gi.number_entry);
  }
  // Goes to the entry of that number: the first one, or the next one after
  // the entry `index - 1` it stands at.
  Err Step(std::uint64_t index) {
    int rc = index == 0 ? unzGoToFirstFile(z_) : unzGoToNextFile(z_);
    return rc == UNZ_OK ? nullptr : Failure(rc);
  }
  Err GoTo(const unz64_file_pos& pos) {
    unz64_file_pos p = pos;
    int rc = unzGoToFilePos64(z_, &p);
    return rc == UNZ_OK ? nullptr : Failure(rc);
  }
  Result<unz64_file_pos> Where() {
    unz64_file_pos p{};
    if (int rc = unzGetFilePos64(z_, &p); rc != UNZ_OK) return Fail(Failure(rc));
    return p;
  }
  Err Current(RawEntry& e) {
    int rc = unzGetCurrentFileInfo64(z_, &e.info, name_, sizeof name_, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) return Failure(rc);
    e.name.assign(name_, std::min<std::size_t>(e.info.size_filename, sizeof name_));
    return nullptr;
  }

  // The current entry's data: stored or inflated, handed to `put` piece by
  // piece, never more than the size it declares, checked against its size
  // and CRC.
  struct Declared {
    const std::string* name;
    int method;
    std::uint64_t size;
    std::uint32_t crc;
  };
  Err Copy(const Declared& d, const std::function<Err(const unsigned char*, std::size_t)>& put);

 private:
  unzFile z_ = nullptr;
  Opener opener_;
  z_stream zs_{};
  bool inflating_ = false;
  std::unique_ptr<unsigned char[]> in_, out_;
  char name_[0x10000];
};

Err Reader::Copy(const Declared& d, const std::function<Err(const unsigned char*, std::size_t)>& put) {
  const std::string& name = *d.name;
  int method = 0, level = 0;
  // Raw: minizip hands over the entry's bytes as stored, at most its
  // compressed size; they are inflated here, where the output is bounded.
  if (int rc = unzOpenCurrentFile2(z_, &method, &level, 1); rc != UNZ_OK) {
    Err e = Failure(rc);
    return model::Errorf("read {}: {}", Shown(name), model::Text(e));
  }
  if (d.method == Z_DEFLATED) {
    int rc = inflating_ ? inflateReset(&zs_) : inflateInit2(&zs_, -MAX_WBITS);
    if (rc != Z_OK) {
      unzCloseCurrentFile(z_);
      return model::Errorf("read {}: cannot inflate: {}", Shown(name), zs_.msg ? zs_.msg : "out of memory");
    }
    inflating_ = true;
  }
  std::uint64_t written = 0;
  uLong crc = crc32(0, nullptr, 0);
  bool ended = d.method != Z_DEFLATED;
  Err err;
  auto take = [&](const unsigned char* data, std::size_t n) -> Err {
    if (n > d.size - written)
      return model::Errorf("read {}: more data than the {} bytes it declares", Shown(name), d.size);
    crc = crc32(crc, data, static_cast<uInt>(n));
    written += n;
    return n > 0 ? put(data, n) : nullptr;
  };
  while (!err) {
    int got = unzReadCurrentFile(z_, in_.get(), static_cast<unsigned>(kCopyBuffer));
    if (got < 0) {
      err = model::Errorf("read {}: {}", Shown(name), model::Text(Failure(got)));
      break;
    }
    if (got == 0) break;
    if (d.method != Z_DEFLATED) {
      err = take(in_.get(), static_cast<std::size_t>(got));
      continue;
    }
    if (ended) break;  // bytes after the end of the stream are not the entry's
    zs_.next_in = in_.get();
    zs_.avail_in = static_cast<uInt>(got);
    do {
      zs_.next_out = out_.get();
      zs_.avail_out = static_cast<uInt>(kCopyBuffer);
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        err = model::Errorf("read {}: Compressed data invalid", Shown(name));
        break;
      }
      if ((err = take(out_.get(), kCopyBuffer - zs_.avail_out))) break;
    } while (!ended && zs_.avail_out == 0);
  }
  unzCloseCurrentFile(z_);
  if (err) return err;
  if (written != d.size) return model::Errorf("read {}: {} bytes of the {} it declares", Shown(name), written, d.size);
  if (!ended) return model::Errorf("read {}: Compressed data invalid", Shown(name));
  if (static_cast<std::uint32_t>(crc) != d.crc) return model::Errorf("read {}: CRC error", Shown(name));
  return nullptr;
}

// ---- checking the entries -------------------------------------------------------

// One entry, checked: what it is and where it lands.
struct Planned {
  std::string name;  // UTF-8, as the archive spells it
  std::string rel;   // cleaned, "/" between elements, below the destination; never empty
  bool isDir = false;
  unsigned perm = 0;
  std::uint64_t size = 0;  // the uncompressed size it declares
  std::uint32_t crc = 0;
  int method = 0;
};

// The name, type and mode of one entry. What an archive from elsewhere
// writes must stay below the destination and must not be run by another
// program: nothing in a dot-folder (.git/hooks, .terraform, .vscode all
// hold what tools execute), no ".git" file (git follows it to another
// repository's configuration), no execute bits. And it must be a path the
// system can open at all: a name of thousands of elements is refused here,
// before any folder of it is made.
Result<Planned> CheckEntry(const RawEntry& raw, const std::string& root, const platform::PathLimits& limits) {
  Planned out;
  out.name = util::ValidUtf8(raw.name) ? raw.name : FromCp437(raw.name);
  const std::string& name = out.name;

  // Where the entry would land, with "\" read as a separator too so that
  // no spelling can climb out.
  std::string check = name;
  std::replace(check.begin(), check.end(), '\\', '/');
  bool absolute = !check.empty() && (check[0] == '/' || (check.size() > 1 && check[1] == ':'));
  bool climbs = false;
  std::vector<std::string_view> kept;
  for (std::size_t start = 0; start <= check.size();) {
    std::size_t slash = check.find('/', start);
    if (slash == std::string::npos) slash = check.size();
    std::string_view element(check.data() + start, slash - start);
    start = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (kept.empty()) {
        climbs = true;
        break;
      }
      kept.pop_back();
      continue;
    }
    kept.push_back(element);
  }
  if (name.empty() || absolute || climbs || name.find('\0') != std::string::npos)
    return Fail(model::Errorf("illegal file path: {}", Shown(name)));
  // "." or "x/.." is the destination itself: a file of that name would be
  // written beside it.
  if (kept.empty()) return Fail(model::Errorf("illegal file path: {} is the destination folder itself", Shown(name)));
  for (std::string_view element : kept) {
    if (!out.rel.empty()) out.rel.push_back('/');
    out.rel.append(element);
    if (std::size_t n = platform::PathLength(element); n > limits.name) {
      return Fail(model::Errorf("illegal file path: {} has a name of {} {}, more than the {} this system takes",
                                Shown(name), n, limits.unit, limits.name));
    }
  }
  std::size_t length = platform::PathLength(root) + 1 + platform::PathLength(out.rel);
  if (length + kTempRoom > limits.path) {
    return Fail(
        model::Errorf("illegal file path: {} is too long: {} {} with the destination's path, more than the {} "
                      "this system takes",
                      Shown(name), length, limits.unit, limits.path - kTempRoom));
  }

  unsigned unixMode = static_cast<unsigned>(raw.info.external_fa >> 16);
  unsigned opsys = static_cast<unsigned>(raw.info.version >> 8) & 0xFF;
  bool hasUnix = opsys == 3 && unixMode != 0;
  if (hasUnix && (unixMode & kTypeMask) == kTypeLink) {
    return Fail(model::Errorf("illegal file type: {} is a symbolic link", Shown(name)));
  }
  out.isDir = check.back() == '/' || (hasUnix && (unixMode & kTypeMask) == kTypeDir) ||
              (!hasUnix && (raw.info.external_fa & kDosDir) != 0);
  // Only the read, write and execute bits are taken over.
  if (hasUnix && (unixMode & 0777) != 0) {
    out.perm = unixMode & 0777;
  } else {
    out.perm = out.isDir ? 0777 : ((raw.info.external_fa & kDosReadOnly) ? 0444 : 0666);
  }

  for (std::size_t k = 0; k < kept.size(); ++k) {
    std::string_view element = kept[k];
    bool last = k + 1 == kept.size();
    if (element[0] == '.' && (!last || out.isDir)) {
      return Fail(model::Errorf("illegal file path: {} lies in the dot-folder {}", Shown(name), element));
    }
    if (last && Folded(element) == ".git") {
      return Fail(model::Errorf("illegal file path: {} would be read by git as a repository link", Shown(name)));
    }
  }
  if (!out.isDir && (out.perm & 0111) != 0) {
    return Fail(model::Errorf("illegal file mode: {} is executable ({:04o})", Shown(name), out.perm));
  }
  if (out.isDir) return out;

  out.size = raw.info.uncompressed_size;
  out.crc = static_cast<std::uint32_t>(raw.info.crc);
  out.method = static_cast<int>(raw.info.compression_method);
  if (raw.info.flag & 1) return Fail(model::Errorf("unsupported entry: {} is encrypted", Shown(name)));
  if (out.method != 0 && out.method != Z_DEFLATED) {
    return Fail(
        model::Errorf("unsupported entry: {} is compressed with method {} (only stored and deflated entries "
                      "are read)",
                      Shown(name), out.method));
  }
  return out;
}

// An archive of no entries is its end record alone, at the start of the
// file, where minizip does not look for it.
bool EmptyArchive(Source& src) {
  constexpr std::size_t kEndRecord = 22;
  unsigned char rec[kEndRecord];
  if (src.size < kEndRecord || src.size > kEndRecord + 0xFFFF) return false;
  auto got = src.file.ReadAt(rec, kEndRecord, 0);
  if (!got || *got != kEndRecord || std::memcmp(rec, "PK\x05\x06", 4) != 0) return false;
  for (int at = 4; at < 20; ++at) {
    // Disk numbers, entry counts, directory size and offset: all zero.
    if (rec[at] != 0) return false;
  }
  return kEndRecord + (rec[20] | (rec[21] << 8)) == src.size;
}

std::uint64_t NameHash(const std::string& rel) { return std::hash<std::string>{}(kFoldedNames ? Folded(rel) : rel); }

// ---- writing ----------------------------------------------------------------------

// The first failure in the archive's order: entries after one that failed
// are not worth writing.
struct FirstFailure {
  std::mutex mu;
  std::uint64_t index = UINT64_MAX;
  Err err;
  std::atomic<std::uint64_t> bound{UINT64_MAX};

  void Set(std::uint64_t i, Err e) {
    std::lock_guard<std::mutex> lk(mu);
    if (i < index) {
      index = i;
      err = std::move(e);
      bound.store(i, std::memory_order_release);
    }
  }
  std::uint64_t Bound() const { return bound.load(std::memory_order_acquire); }
  Err Get() {
    std::lock_guard<std::mutex> lk(mu);
    return err;
  }
};

Err Ending() { return model::New("extract: the program is ending"); }

// Runs work(batch, reader) for every batch, in the order of their numbers,
// on up to `workers` threads that each read the archive through a reader of
// their own; a batch at or after the first failure is not begun.
void RunBatches(Source& src, std::uint64_t batches, unsigned workers, FirstFailure& fail,
                const std::function<void(std::uint64_t, Reader&)>& work) {
  if (batches == 0) return;
  std::atomic<std::uint64_t> next{0};
  auto run = [&] {
    auto reader = Reader::Open(src);
    if (!reader) {
      fail.Set(0, reader.error());
      return;
    }
    while (true) {
      std::uint64_t b = next.fetch_add(1);
      if (b >= batches || b * kBatch >= fail.Bound()) return;
      work(b, **reader);
    }
  };
  workers = static_cast<unsigned>(std::min<std::uint64_t>(workers, batches));
  std::vector<platform::WorkerThread> threads;
  for (unsigned i = 0; i < workers; ++i) {
    auto t = platform::WorkerThread::Start(run);
    if (!t) break;  // those running share the batches
    threads.push_back(std::move(*t));
  }
  if (threads.empty()) run();
  for (auto& t : threads) t.Join();
}

// One Extract call: where it writes, what it made, and how to take it back.
class Unpacking {
 public:
  Unpacking(std::string root, std::uint64_t archiveSize) : root_(std::move(root)), archiveSize_(archiveSize) {}

  Err Run(const std::string& archivePath, const std::string& destination);
  // Takes back everything this call made and puts back what it moved aside,
  // once; nothing after the destination took its new content.
  void Undo();

 private:
  Err Layout(const std::string& destination);
  Err Check(Reader& r);
  Err FindRepeatedNames(Reader& r, std::vector<std::uint64_t>& hashes);
  void MakeFolders(Reader* r, FirstFailure& fail);
  void WriteBatch(std::uint64_t b, Reader& r, FirstFailure& fail);
  Err WriteFile(Reader& r, std::uint64_t index, const Planned& p);
  void PutInPlaceBatch(std::uint64_t b, Reader& r, FirstFailure& fail);
  void DropOldBatch(std::uint64_t b, Reader& r);
  Err EnsureDir(const std::string& path, unsigned perm);
  bool Superseded(std::uint64_t index) const {
    return std::binary_search(superseded_.begin(), superseded_.end(), index);
  }
  std::string Target(const std::string& rel) const { return Join(root_, rel); }
  // Where a target's bytes are written: below the stand-in folder of a new
  // destination, or beside the target under a temporary name.
  std::string WritePath(const std::string& target, std::uint64_t index) const {
    return staged_ ? Staged(target) : Aside(target, index, "tmp");
  }
  // A path at or below the topmost missing folder, below its stand-in.
  std::string Staged(const std::string& path) const { return stage_ + path.substr(top_.size()); }
  // An error as the user should read it: the paths below the stand-in
  // folder named as they will be.
  Err Unstaged(Err e) const {
    if (!e || !staged_) return e;
    std::string text = model::Text(e);
    for (std::size_t at = text.find(stage_); at != std::string::npos; at = text.find(stage_, at + top_.size()))
      text.replace(at, stage_.size(), top_);
    return model::New(std::move(text));
  }
  std::string Aside(const std::string& target, std::uint64_t index, const char* kind) const {
    return Join(Parent(target), fmt::format(".kestro-{}-{}.{}", token_, index, kind));
  }
  // The entries of batch b, each checked again (the check is the one the
  // first pass made, so it passes): fn(index, planned) until it returns false.
  Err ForEntries(Reader& r, std::uint64_t b, const std::function<bool(std::uint64_t, const Planned&)>& fn);

  const std::string root_;
  const std::uint64_t archiveSize_;
  platform::PathLimits limits_ = platform::MaxPathLengths();
  Source src_;
  std::uint64_t entries_ = 0, batches_ = 0;
  std::vector<unz64_file_pos> starts_;     // where each batch begins in the directory
  std::vector<std::uint64_t> superseded_;  // sorted: files a later entry of the same name replaces
  std::string token_;

  // A destination that did not exist is made whole under a name of its own
  // beside the topmost folder that is missing, and renamed to it at the end.
  bool staged_ = false;
  std::string top_, stage_;

  // Written while holding a platform::CleanupHold, read by Undo, which runs
  // when no hold is held.
  std::mutex undoMu_;
  bool undone_ = false, committed_ = false, stageMade_ = false, oldDropped_ = false;
  std::vector<std::string> createdRoots_;  // folders made in an existing destination, outermost ones
  std::atomic<std::uint64_t> touched_{0};  // entries below this may have files of this call
  // For each entry written in place: whether the file it replaces was moved
  // aside, and whether it was put in place.
  static constexpr std::uint8_t kMovedAside = 1, kPlaced = 2;
  std::unique_ptr<std::atomic<std::uint8_t>[]> marks_;
  std::atomic<std::uint64_t> movedAside_{0};

  // Folder making runs ahead of the workers: entries below this have theirs.
  std::mutex readyMu_;
  std::condition_variable readyCv_;
  std::uint64_t foldersReady_ = 0;
};

Err Unpacking::Layout(const std::string& destination) {
  if (auto info = platform::StatFile(root_, true)) {
    if (!info->isDir) return model::Errorf("mkdir {}: not a directory", destination);
    return nullptr;
  }
  // The destination is missing: find the outermost folder on its way that is.
  staged_ = true;
  top_ = root_;
  while (true) {
    std::string up = Parent(top_);
    if (up == top_ || up == ".") break;
    auto info = platform::StatFile(up, true);
    if (info) {
      if (!info->isDir) return model::Errorf("mkdir {}: not a directory", up);
      break;
    }
    top_ = up;
  }
  return nullptr;
}

Err Unpacking::ForEntries(Reader& r, std::uint64_t b, const std::function<bool(std::uint64_t, const Planned&)>& fn) {
  if (Err e = r.GoTo(starts_[b])) return e;
  RawEntry raw;
  for (std::uint64_t i = b * kBatch; i < std::min(entries_, (b + 1) * kBatch); ++i) {
    if (i > b * kBatch) {
      if (Err e = r.Step(i)) return e;
    }
    if (Err e = r.Current(raw)) return e;
    auto p = CheckEntry(raw, root_, limits_);
    if (!p) return p.error();
    if (!fn(i, *p)) break;
  }
  return nullptr;
}

// The first pass: every entry checked, nothing written. A refused archive
// leaves the destination as it was, and does not even create it.
Err Unpacking::Check(Reader& r) {
  auto count = r.Count();
  if (!count) return count.error();
  std::uint64_t total = 0;
  std::vector<std::uint64_t> hashes;
  // Room for every entry the directory can hold (a record takes 46 bytes
  // at least) rather than the count it claims.
  hashes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, archiveSize_ / 46)));
  RawEntry raw;
  // In an existing destination, what is already there must carry no write
  // elsewhere: no symbolic link on the way to a target, nor as the target.
  // Entries come folder by folder: the last folder found sound, and the
  // last one found missing (nothing below it is there), are kept.
  std::string soundDir, missingDir;
  const std::size_t below = root_.size() + (root_ == "/" ? 0 : 1);
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (Err e = r.Step(i)) return e;
    if (i % kBatch == 0) {
      auto at = r.Where();
      if (!at) return at.error();
      starts_.push_back(*at);
    }
    if (Err e = r.Current(raw)) return e;
    auto p = CheckEntry(raw, root_, limits_);
    if (!p) return p.error();
    if (p->size > kMaxExtracted - total) {
      return model::Errorf("archive too large: its files hold more than {} MiB", kMaxExtracted >> 20);
    }
    total += p->size;
    if (!p->isDir) hashes.push_back(NameHash(p->rel));
    if (staged_) continue;  // nothing is there yet
    const std::string target = Target(p->rel);
    const std::string parent = Parent(target);
    if (!missingDir.empty() && target.size() > missingDir.size() &&
        target.compare(0, missingDir.size(), missingDir) == 0 && target[missingDir.size()] == '/')
      continue;
    std::size_t at = parent == soundDir ? parent.size() + 1 : below;
    while (true) {
      std::size_t slash = target.find('/', at);
      bool last = slash == std::string::npos;
      if (last) slash = target.size();
      std::string cur = target.substr(0, slash);
      auto li = platform::StatFile(cur, false);
      if (!li) {
        if (last) soundDir = parent;
        else missingDir = cur;
        break;
      }
      if (li->isSymlink) return model::Errorf("illegal file path: {} passes through a symbolic link", Shown(p->name));
      if (last) {
        if (!p->isDir && li->isDir)
          return model::Errorf("cannot write {}: a folder of that name is in the way", Shown(p->name));
        if (p->isDir && !li->isDir) return model::Errorf("mkdir {}: not a directory", cur);
        soundDir = parent;
        break;
      }
      if (!li->isDir) return model::Errorf("mkdir {}: not a directory", cur);
      at = slash + 1;
    }
  }
  entries_ = *count;
  batches_ = starts_.size();
  if (total > kExpansionFloor && total / kMaxExpansion >= archiveSize_ && total > kMaxExpansion * archiveSize_) {
    return model::Errorf(
        "archive too large: its files hold {} bytes in {} bytes of archive, more than {} times its size", total,
        archiveSize_, kMaxExpansion);
  }
  return FindRepeatedNames(r, hashes);
}

// Files of one name: the later one is what a reader one by one would leave,
// so only that one is written (the others are read and checked), and no
// two workers ever write one file. Names are told apart by a hash first;
// entries whose hash repeats are compared by name.
Err Unpacking::FindRepeatedNames(Reader& r, std::vector<std::uint64_t>& hashes) {
  std::sort(hashes.begin(), hashes.end());
  std::vector<std::uint64_t> repeated;
  for (std::size_t i = 1; i < hashes.size(); ++i) {
    if (hashes[i] == hashes[i - 1] && (repeated.empty() || repeated.back() != hashes[i])) repeated.push_back(hashes[i]);
  }
  hashes = {};
  if (repeated.empty()) return nullptr;
  std::map<std::string, std::uint64_t> last;
  std::vector<std::pair<std::uint64_t, std::string>> candidates;
  RawEntry raw;
  for (std::uint64_t i = 0; i < entries_; ++i) {
    if (Err e = r.Step(i)) return e;
    if (Err e = r.Current(raw)) return e;
    auto p = CheckEntry(raw, root_, limits_);
    if (!p) return p.error();
    if (p->isDir || !std::binary_search(repeated.begin(), repeated.end(), NameHash(p->rel))) continue;
    std::string key = kFoldedNames ? Folded(p->rel) : p->rel;
    last[key] = i;
    candidates.emplace_back(i, std::move(key));
  }
  for (const auto& [i, key] : candidates) {
    if (last[key] != i) superseded_.push_back(i);
  }
  return nullptr;
}

// Makes a folder and the folders above it that are missing, from the
// outermost down, without recursion: a path may have thousands of elements.
Err Unpacking::EnsureDir(const std::string& path, unsigned perm) {
  std::vector<std::size_t> missing;  // lengths of the missing prefixes of path, longest first
  for (std::size_t len = path.size();;) {
    std::string cur = path.substr(0, len);
    if (auto info = platform::StatFile(cur, true)) {
      if (!info->isDir) return model::Errorf("mkdir {}: not a directory", cur);
      break;
    }
    missing.push_back(len);
    std::size_t slash = cur.rfind('/');
    if (slash == std::string::npos || slash == 0 || cur[slash - 1] == ':') break;
    len = slash;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string dir = path.substr(0, *it);
    platform::CleanupHold hold;
    if (!hold) return Ending();
    if (Err e = platform::MakeDir(dir, perm)) return e;
    if (!staged_ && it == missing.rbegin()) createdRoots_.push_back(dir);
  }
  return nullptr;
}

// The folders, in the archive's order (the first entry to need one decides
// its mode), on the calling thread while the workers write the files below
// them.
void Unpacking::MakeFolders(Reader* r, FirstFailure& fail) {
  auto publish = [&](std::uint64_t upTo) {
    {
      std::lock_guard<std::mutex> lk(readyMu_);
      foldersReady_ = upTo;
    }
    readyCv_.notify_all();
  };
  std::string made;  // the last folder known to be there
  RawEntry raw;
  std::uint64_t i = 0;
  Err err;
  if (staged_ && root_ != top_) err = EnsureDir(Staged(root_), 0755);
  for (; !err && i < entries_ && i < fail.Bound(); ++i) {
    if ((err = r->Step(i)) || (err = r->Current(raw))) break;
    auto p = CheckEntry(raw, root_, limits_);
    if (!p) {
      err = p.error();
      break;
    }
    std::string target = Target(p->rel);
    std::string dir = p->isDir ? target : Parent(target);
    if (staged_) dir = Staged(dir);
    if (dir != made) {
      if ((err = EnsureDir(dir, p->isDir ? p->perm : 0755))) break;
      made = dir;
    }
    if ((i + 1) % kBatch == 0) publish(i + 1);
  }
  if (err) fail.Set(i, Unstaged(err));
  publish(entries_);
}

Err Unpacking::WriteFile(Reader& r, std::uint64_t index, const Planned& p) {
  Reader::Declared d{&p.name, p.method, p.size, p.crc};
  if (Superseded(index)) return r.Copy(d, [](const unsigned char*, std::size_t) { return Err(); });
  std::string path = WritePath(Target(p.rel), index);
  platform::File f;
  {
    platform::CleanupHold hold;
    if (!hold) return Ending();
    std::uint64_t seen = touched_.load();
    while (seen < index + 1 && !touched_.compare_exchange_weak(seen, index + 1)) {
    }
    auto created = platform::File::CreateNew(path, p.perm);
    if (!created) {
      auto there = platform::StatFile(path, false);
      if (there && there->isDir)
        return model::Errorf("cannot write {}: a folder of that name is in the way", Shown(p.name));
      return created.error();
    }
    f = std::move(*created);
  }
  Err err = r.Copy(d, [&](const unsigned char* data, std::size_t n) { return f.WriteAll(data, n); });
  if (Err ce = f.Close(); ce && !err) err = ce;
  // Gone at once rather than at the clean-up: a file cut off at its size can
  // be large.
  if (err) (void)platform::RemoveFile(path);
  return err;
}

void Unpacking::WriteBatch(std::uint64_t b, Reader& r, FirstFailure& fail) {
  Err err = ForEntries(r, b, [&](std::uint64_t i, const Planned& p) {
    if (i >= fail.Bound()) return false;
    if (p.isDir) return true;
    {
      std::unique_lock<std::mutex> lk(readyMu_);
      readyCv_.wait(lk, [&] { return foldersReady_ > i || fail.Bound() <= i; });
    }
    if (i >= fail.Bound()) return false;
    if (Err e = WriteFile(r, i, p)) {
      fail.Set(i, Unstaged(e));
      return false;
    }
    return true;
  });
  if (err) fail.Set(b * kBatch, err);
}

// Each file of an existing destination takes its target's place: what was
// there is moved aside first, so that Undo can put it back.
void Unpacking::PutInPlaceBatch(std::uint64_t b, Reader& r, FirstFailure& fail) {
  Err err = ForEntries(r, b, [&](std::uint64_t i, const Planned& p) {
    if (i >= fail.Bound()) return false;
    if (p.isDir || Superseded(i)) return true;
    std::string target = Target(p.rel);
    platform::CleanupHold hold;
    Err e = hold ? nullptr : Ending();
    if (!e) {
      auto there = platform::StatFile(target, false);
      if (there && there->isDir)
        e = model::Errorf("cannot write {}: a folder of that name is in the way", Shown(p.name));
    }
    if (!e) {
      auto moved = platform::RenameIfPresent(target, Aside(target, i, "old"));
      if (!moved) e = moved.error();
      else if (*moved) {
        marks_[i].fetch_or(kMovedAside);
        movedAside_.fetch_add(1);
      }
    }
    if (!e) e = platform::ReplaceFile(WritePath(target, i), target);
    if (e) {
      fail.Set(i, e);
      return false;
    }
    marks_[i].fetch_or(kPlaced);
    return true;
  });
  if (err) fail.Set(b * kBatch, err);
}

void Unpacking::DropOldBatch(std::uint64_t b, Reader& r) {
  Err err = ForEntries(r, b, [&](std::uint64_t i, const Planned& p) {
    if (p.isDir || !(marks_[i].load() & kMovedAside)) return true;
    std::string target = Target(p.rel);
    // The extraction is done: a copy left over is no reason to fail it.
    if (Err e = platform::RemoveFile(Aside(target, i, "old"))) logger::Error("Extract", e);
    return true;
  });
  if (err) logger::Error("Extract", err);
}

// Removes a folder and everything in it, without recursion.
void RemoveTree(const std::string& top, bool filesToo) {
  std::vector<std::string> pending{top}, folders;
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    auto list = platform::ListDirEntries(dir);
    folders.push_back(dir);
    if (!list) continue;
    for (const auto& e : *list) {
      std::string path = Join(dir, e.name);
      bool isDir = e.kind == platform::DirEntry::Kind::Folder;
      if (e.kind == platform::DirEntry::Kind::Unknown) {
        auto info = platform::StatFile(path, false);
        isDir = info && info->isDir;
      }
      if (isDir) {
        pending.push_back(std::move(path));
      } else if (filesToo) {
        (void)platform::RemoveFile(path);
      }
    }
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) (void)platform::RemoveDir(*it);
}

void Unpacking::Undo() {
  std::lock_guard<std::mutex> lk(undoMu_);
  if (undone_) return;
  undone_ = true;
  if (committed_) {
    // Every file is in place: only the copies aside are left to remove.
    if (!staged_ && !oldDropped_ && movedAside_.load() > 0) {
      auto reader = Reader::Open(src_);
      for (std::uint64_t b = 0; reader && b < batches_; ++b) DropOldBatch(b, **reader);
    }
    return;
  }
  if (staged_) {
    // Everything below the stand-in is this call's own.
    if (stageMade_) RemoveTree(stage_, true);
    return;
  }
  std::uint64_t touched = touched_.load();
  if (touched > 0) {
    auto reader = Reader::Open(src_);
    Err err = reader ? nullptr : reader.error();
    for (std::uint64_t b = 0; !err && b * kBatch < touched; ++b) {
      err = ForEntries(**reader, b, [&](std::uint64_t i, const Planned& p) {
        if (i >= touched) return false;
        if (p.isDir || Superseded(i)) return true;
        std::string target = Target(p.rel);
        (void)platform::RemoveFile(Aside(target, i, "tmp"));
        std::uint8_t m = marks_ ? marks_[i].load() : 0;
        if (m & kMovedAside) {
          if (Err e = platform::ReplaceFile(Aside(target, i, "old"), target)) logger::Error("Extract", e);
        } else if (m & kPlaced) {
          (void)platform::RemoveFile(target);
        }
        return true;
      });
    }
    if (err) logger::Error("Extract", err);
  }
  // Folders this call made, once the files in them are gone; whatever
  // someone else put there meanwhile keeps its folder.
  for (auto it = createdRoots_.rbegin(); it != createdRoots_.rend(); ++it) RemoveTree(*it, false);
}

std::string RandomToken() {
  std::random_device rd;
  std::mt19937_64 rng((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  return fmt::format("{:016x}", rng());
}

Err Unpacking::Run(const std::string& archivePath, const std::string& destination) {
  auto opened = platform::File::OpenRegular(archivePath);
  if (!opened) return opened.error();
  src_.file = std::move(*opened);
  src_.size = archiveSize_;
  if (Err e = Layout(destination)) return e;
  auto reader = Reader::Open(src_);
  if (!reader && !EmptyArchive(src_)) return reader.error();
  if (reader) {
    if (Err e = Check(**reader)) return e;
  }

  token_ = RandomToken();
  if (!staged_) marks_ = std::make_unique<std::atomic<std::uint8_t>[]>(entries_);
  if (staged_) {
    for (int attempt = 0;; ++attempt) {
      stage_ = Join(Parent(top_), ".kestro-" + token_ + ".tmp");
      platform::CleanupHold hold;
      if (!hold) return Ending();
      Err e = platform::StatFile(stage_, false) ? model::Errorf("mkdir {}: file exists", stage_)
                                                : platform::MakeDir(stage_, 0755);
      if (!e) {
        stageMade_ = true;
        break;
      }
      if (attempt == 4) return e;
      token_ = RandomToken();
    }
  }

  unsigned workers = std::clamp(platform::AvailableCpus(), 1u, kMaxWorkers);
  FirstFailure fail;
  {
    // The folders are made on this thread while the workers write below them.
    Reader* r = reader ? reader->get() : nullptr;
    auto folders = platform::WorkerThread::Start([&] { MakeFolders(r, fail); });
    if (!folders) MakeFolders(r, fail);
    RunBatches(src_, batches_, workers, fail, [&](std::uint64_t b, Reader& w) { WriteBatch(b, w, fail); });
    if (folders) folders->Join();
  }
  if (Err e = fail.Get()) return e;

  if (staged_) {
    platform::CleanupHold hold;
    if (!hold) return Ending();
    if (Err e = platform::RenameNoReplace(stage_, top_)) {
      if (platform::NameTaken(e)) return model::Errorf("mkdir {}: file exists", top_);
      return e;
    }
    std::lock_guard<std::mutex> lk(undoMu_);
    committed_ = true;
    return nullptr;
  }
  RunBatches(src_, batches_, workers, fail, [&](std::uint64_t b, Reader& w) { PutInPlaceBatch(b, w, fail); });
  if (Err e = fail.Get()) return e;
  {
    platform::CleanupHold hold;
    if (!hold) return Ending();
    std::lock_guard<std::mutex> lk(undoMu_);
    committed_ = true;
  }
  if (movedAside_.load() > 0) {
    FirstFailure none;
    RunBatches(src_, batches_, workers, none, [&](std::uint64_t b, Reader& w) { DropOldBatch(b, w); });
    std::lock_guard<std::mutex> lk(undoMu_);
    oldDropped_ = true;
  }
  return nullptr;
}

}  // namespace

Err zipArchiver::Extract(const std::string& archivePath, const std::string& destination) {
  auto ainfo = platform::StatFile(archivePath, true);
  if (!ainfo) return ainfo.error();
  if (ainfo->isRegular && ainfo->size == 0) return model::New("zip: not a valid zip file");
  auto job = std::make_shared<Unpacking>(AbsoluteClean(destination), ainfo->size);
  // An interrupt or termination from here on takes back what was made; the
  // clean-up is in place before anything is.
  int cleanup = platform::AddCleanup([job] { job->Undo(); });
  Err err = job->Run(archivePath, destination);
  if (err) job->Undo();
  platform::RemoveCleanup(cleanup);
  return err;
}

}  // namespace kestro::archiver
