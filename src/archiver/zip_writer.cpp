#include "archiver/zip_writer.hpp"

// minizip's header has the common name zip.h: it is included by its folder,
// so that no other zip.h on the include path can stand in for it.
#include <minizip/zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/platform.hpp"
#include "util/strings.hpp"

namespace kestro::archiver {

namespace {

// Unix, and the zip version whose features the entries may use (6.3).
constexpr uLong kVersionMadeBy = (3u << 8) | 63u;
constexpr uLong kUtf8Name = 1u << 11;
// An entry of a file this large may grow past 4 GiB once deflated (stored
// blocks add a few bytes in every 64 KiB): it gets the 64-bit fields.
constexpr std::uint64_t kZip64From = 0xFF000000u;

// Non-ASCII names that are valid UTF-8 say so in the header.
bool NeedsUtf8Flag(const std::string& s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return !ascii && util::ValidUtf8(s);
}

uLong DosDateTime(std::time_t t) {
  // The MS-DOS calendar runs from 1980 to 2107: a time outside is held
  // at its first or last second.
  constexpr uLong kFirst = ((0u << 9) | (1u << 5) | 1u) << 16;
  constexpr uLong kLast = ((((2107u - 1980u) << 9) | (12u << 5) | 31u) << 16) | ((23u << 11) | (59u << 5) | 29u);
  auto tm = platform::LocalTime(t);
  // Windows converts no time before 1970 nor after 3000.
  if (!tm) return t < 0 ? kFirst : kLast;
  int year = tm->tm_year + 1900;
  if (year < 1980) return kFirst;
  if (year > 2107) return kLast;
  auto date = static_cast<uLong>(((year - 1980) << 9) | ((tm->tm_mon + 1) << 5) | tm->tm_mday);
  auto time = static_cast<uLong>((tm->tm_hour << 11) | (tm->tm_min << 5) | (tm->tm_sec / 2));
  return (date << 16) | time;
}

}  // namespace

// The file under minizip: written in place through a buffer. minizip hands
// over each header and each piece of data as its own write and seeks back to
// patch every local header once its entry is done; a buffer turns that into
// a few large writes, and patches that land inside it never reach the disk
// separately.
struct ZipWriter::Out {
  static constexpr std::size_t kBufferSize = 1 << 20;
  platform::File* file = nullptr;
  std::uint64_t pos = 0, end = 0;
  // Not cleared first: a small archive touches only the pages it fills.
  std::unique_ptr<unsigned char[]> buf;
  std::uint64_t bufStart = 0;
  std::size_t bufLen = 0;
  Err error;             // the first failure; nothing is written after it
  bool stopped = false;  // abandoned: nothing more is written

  Err Flush() {
    if (bufLen == 0) return nullptr;
    Err e = file->WriteAt(buf.get(), bufLen, bufStart);
    bufLen = 0;
    return e;
  }
  Err Put(const void* data, std::size_t len) {
    if (!buf) buf = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
    // Inside or right after what is buffered, without a gap: keep it here.
    if (bufLen > 0 && pos >= bufStart && pos <= bufStart + bufLen && pos + len <= bufStart + kBufferSize) {
      auto off = static_cast<std::size_t>(pos - bufStart);
      std::memcpy(buf.get() + off, data, len);
      bufLen = std::max(bufLen, off + len);
      return nullptr;
    }
    if (Err e = Flush()) return e;
    if (len >= kBufferSize) return file->WriteAt(data, len, pos);
    std::memcpy(buf.get(), data, len);
    bufStart = pos;
    bufLen = len;
    return nullptr;
  }

  static voidpf ZCALLBACK Open(voidpf opaque, const void*, int) { return opaque; }
  static uLong ZCALLBACK Read(voidpf, voidpf, void*, uLong) { return 0; }
  static uLong ZCALLBACK Write(voidpf opaque, voidpf, const void* data, uLong len) {
    auto* o = static_cast<Out*>(opaque);
    if (o->error || o->stopped) return 0;
    if (Err e = o->Put(data, len)) {
      o->error = e;
      return 0;
    }
    o->pos += len;
    o->end = std::max(o->end, o->pos);
    return len;
  }
  static ZPOS64_T ZCALLBACK Tell(voidpf opaque, voidpf) { return static_cast<Out*>(opaque)->pos; }
  static long ZCALLBACK Seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
    auto* o = static_cast<Out*>(opaque);
    switch (origin) {
      case ZLIB_FILEFUNC_SEEK_SET:
        o->pos = offset;
        return 0;
      case ZLIB_FILEFUNC_SEEK_CUR:
        o->pos += offset;
        return 0;
      case ZLIB_FILEFUNC_SEEK_END:
        o->pos = o->end + offset;
        return 0;
      default:
        return -1;
    }
  }
  static int ZCALLBACK Close(voidpf opaque, voidpf) {
    auto* o = static_cast<Out*>(opaque);
    if (o->error) return -1;
    if (Err e = o->Flush()) {
      o->error = e;
      return -1;
    }
    if (o->stopped) return 0;
    // What a longer file held before stays out of the archive.
    if (Err e = o->file->Truncate(o->end)) {
      o->error = e;
      return -1;
    }
    return 0;
  }
  static int ZCALLBACK Error(voidpf opaque, voidpf) { return static_cast<Out*>(opaque)->error ? 1 : 0; }
};

ZipWriter::ZipWriter() : out_(std::make_unique<Out>()) {}

ZipWriter::~ZipWriter() { Abandon(); }

Result<std::unique_ptr<ZipWriter>> ZipWriter::Open(platform::File& file) {
  std::unique_ptr<ZipWriter> w(new ZipWriter());
  w->out_->file = &file;
  if (Err e = file.Truncate(0)) return Fail(e);
  zlib_filefunc64_def io{};
  io.zopen64_file = Out::Open;
  io.zread_file = Out::Read;
  io.zwrite_file = Out::Write;
  io.ztell64_file = Out::Tell;
  io.zseek64_file = Out::Seek;
  io.zclose_file = Out::Close;
  io.zerror_file = Out::Error;
  io.opaque = w->out_.get();
  w->zf_ = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &io);
  if (!w->zf_) return Fail(model::New("zip: cannot start the archive"));
  return w;
}

Err ZipWriter::Failed(int code, const std::string& what) {
  if (out_->error) return out_->error;
  return model::Errorf("zip: {} {}: error {}", what, entry_, code);
}

namespace {

int Begin(void* zf, const EntryHeader& h, bool folder, int level, bool zip64) {
  zip_fileinfo info{};
  info.dosDate = DosDateTime(h.mtime);
  info.external_fa = h.attrs;
  // The extended timestamp keeps the time to the second, in UTC, in both
  // headers. Its 32 bits hold 1970 to 2106: a time outside would wrap to
  // another date, so such an entry has the MS-DOS time alone.
  unsigned char ut[9] = {0x55, 0x54, 5, 0, 1};
  bool fits = h.mtime >= 0 && static_cast<std::uint64_t>(h.mtime) <= 0xFFFFFFFFu;
  auto t = static_cast<std::uint32_t>(fits ? h.mtime : 0);
  for (int b = 0; b < 4; ++b) ut[5 + b] = static_cast<unsigned char>(t >> (8 * b));
  const unsigned char* extra = fits ? ut : nullptr;
  uInt extraLen = fits ? sizeof ut : 0;
  return zipOpenNewFileInZip4_64(zf, h.name.c_str(), &info, extra, extraLen, extra, extraLen, nullptr,
                                 folder ? 0 : Z_DEFLATED, level, /*raw=*/1, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr,
                                 0, kVersionMadeBy, NeedsUtf8Flag(h.name) ? kUtf8Name : 0, zip64 ? 1 : 0);
}

}  // namespace

Err ZipWriter::AddFolder(const EntryHeader& h) {
  entry_ = h.name;
  ++entries_;
  if (int rc = Begin(zf_, h, true, 0, false); rc != ZIP_OK) return Failed(rc, "add");
  if (int rc = zipCloseFileInZipRaw64(zf_, 0, 0); rc != ZIP_OK) return Failed(rc, "add");
  return nullptr;
}

Err ZipWriter::BeginFile(const EntryHeader& h, std::uint64_t sizeHint, int level) {
  entry_ = h.name;
  ++entries_;
  if (int rc = Begin(zf_, h, false, level, sizeHint >= kZip64From); rc != ZIP_OK) return Failed(rc, "add");
  return nullptr;
}

Err ZipWriter::Write(const void* data, std::size_t n) {
  // minizip takes at most 4 GiB a call.
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    auto step = static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30));
    if (int rc = zipWriteInFileInZip(zf_, p, step); rc != ZIP_OK) return Failed(rc, "write");
    p += step;
    n -= step;
  }
  return nullptr;
}

Err ZipWriter::EndFile(std::uint64_t size, std::uint32_t crc) {
  if (int rc = zipCloseFileInZipRaw64(zf_, size, crc); rc != ZIP_OK) return Failed(rc, "finish");
  return nullptr;
}

Err ZipWriter::Finish() {
  if (!zf_) return model::New("zip: the archive was already finished");
  // No entry is open: the central directory starts here.
  std::uint64_t directory = out_->pos;
  int rc = zipClose(zf_, nullptr);
  zf_ = nullptr;
  if (out_->error) return out_->error;
  if (rc != ZIP_OK) return model::Errorf("zip: cannot finish the archive: error {}", rc);
  // Past 65,534 entries the end record's counts read 0xFFFF, "see the
  // 64-bit record", but minizip 1.1 writes that record only when the
  // directory starts past 4 GiB; readers that trust the counts (unzip) then
  // stop at the 65,535th entry. The record and its locator go in before the
  // end record.
  if (entries_ >= 0xFFFF && directory < 0xFFFFFFFF) return AddZip64End(directory);
  return nullptr;
}

Err ZipWriter::AddZip64End(std::uint64_t directory) {
  constexpr std::uint64_t kEndRecord = 22;
  std::uint64_t at = out_->end - kEndRecord;
  std::uint64_t size = at - directory;
  std::vector<unsigned char> b;
  auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  put(0x06064b50, 4);  // zip64 end of central directory record
  put(44, 8);          // its size after this field
  put(45, 2);          // made by and needed: zip 4.5, the first with 64-bit fields
  put(45, 2);
  put(0, 4);  // this disk, the directory's disk
  put(0, 4);
  put(entries_, 8);  // entries on this disk, in all
  put(entries_, 8);
  put(size, 8);
  put(directory, 8);
  put(0x07064b50, 4);  // its locator
  put(0, 4);
  put(at, 8);
  put(1, 4);           // disks in all
  put(0x06054b50, 4);  // the end record again, after them
  put(0, 2);
  put(0, 2);
  put(0xFFFF, 2);
  put(0xFFFF, 2);
  put(size, 4);
  put(directory, 4);
  put(0, 2);
  return out_->file->WriteAt(b.data(), b.size(), at);
}

void ZipWriter::Abandon() {
  if (!zf_) return;
  // What is buffered is written; then nothing more, so zipClose only frees.
  if (Err e = out_->Flush(); e && !out_->error) out_->error = e;
  out_->stopped = true;
  (void)zipClose(zf_, nullptr);
  zf_ = nullptr;
}

}  // namespace kestro::archiver
