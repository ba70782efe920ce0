#include "archiver/entry_compressor.hpp"

#include <algorithm>
#include <cstring>

namespace kestro::archiver {

namespace {

// How much of a streamed file is read and deflated at a time, and so how
// finely its stored and deflated stretches can alternate.
constexpr std::size_t kStreamPiece = 256 * 1024;
// Pieces smaller than this are deflated without a look first.
constexpr std::size_t kSampleFloor = 16 * 1024;
constexpr std::size_t kSample = 4096;
// A sample that the fastest level cannot bring below this share of its size
// is taken for data that does not compress.
constexpr double kIncompressible = 0.97;

Err ZlibFailure(const char* what, int code) { return model::Errorf("zip: {} failed ({})", what, code); }

// Reads until n bytes or the end of the file: how many it read.
Result<std::size_t> ReadFull(platform::File& f, unsigned char* data, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto step = f.Read(data + got, n - got);
    if (!step) return step;
    if (*step == 0) break;
    got += *step;
  }
  return got;
}

}  // namespace

EntryCompressor::Deflater::Deflater(int lvl) : level(lvl), current(lvl) {
  // Raw streams: the zip headers carry what a zlib wrapper would.
  ok = deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  if (ok && deflateInit2(&sampler, 1, Z_DEFLATED, -12, 7, Z_DEFAULT_STRATEGY) != Z_OK) {
    deflateEnd(&z);
    ok = false;
  }
}

EntryCompressor::Deflater::~Deflater() {
  if (ok) {
    deflateEnd(&z);
    deflateEnd(&sampler);
  }
}

int EntryCompressor::Deflater::LevelFor(const unsigned char* data, std::size_t n) {
  if (n < kSampleFloor || level == 0) return level;
  unsigned char out[kSample + 256];
  // The start and the middle: a header that compresses in front of data
  // that does not is common (media, archives), and the bulk decides.
  const std::size_t starts[] = {0, n / 2 - kSample / 2};
  for (std::size_t start : starts) {
    deflateReset(&sampler);
    sampler.next_in = const_cast<unsigned char*>(data + start);
    sampler.avail_in = kSample;
    sampler.next_out = out;
    sampler.avail_out = sizeof out;
    if (deflate(&sampler, Z_FINISH) != Z_STREAM_END) return level;
    if (sampler.total_out < kIncompressible * kSample) return level;
  }
  return 0;
}

EntryCompressor::EntryCompressor(int level, unsigned workers) : level_(level), streamer_(level) {
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

EntryCompressor::~EntryCompressor() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

std::size_t EntryCompressor::Add(std::string path, std::uint64_t size) {
  std::lock_guard<std::mutex> lk(mu_);
  Entry e;
  e.path = std::move(path);
  e.size = size;
  e.whole = size <= kWholeLimit;
  entries_.push_back(std::move(e));
  cv_.notify_all();
  return first_ + entries_.size() - 1;
}

// Called with mu_ held. Streamed entries are the writer's; the workers pass
// over them.
bool EntryCompressor::CanDispatch() const {
  std::size_t id = std::max(nextDispatch_, first_);
  std::size_t end = first_ + entries_.size();
  while (id < end && !entries_[id - first_].whole) ++id;
  if (id == end) return false;
  return ahead_ == 0 || ahead_ + entries_[id - first_].size <= kAheadLimit;
}

void EntryCompressor::Work() {
  Deflater d(level_);
  std::vector<unsigned char> in, out;
  std::unique_lock<std::mutex> lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return stop_ || CanDispatch(); });
    if (stop_) return;
    std::size_t id = std::max(nextDispatch_, first_);
    while (!entries_[id - first_].whole) ++id;
    nextDispatch_ = id + 1;
    // Elements of a deque stay where they are while others are added at
    // the back; this one is dropped only after it is ready.
    Entry& e = entries_[id - first_];
    ahead_ += e.size;
    lk.unlock();
    auto result = std::make_unique<Made>();
    if (!d.ok) {
      result->error = model::New("zip: out of memory");
    } else {
      CompressWhole(e, *result, d, in, out);
    }
    lk.lock();
    e.result = std::move(result);
    e.ready = true;
    cv_.notify_all();
  }
}

void EntryCompressor::CompressWhole(const Entry& e, Made& r, Deflater& d, std::vector<unsigned char>& in,
                                    std::vector<unsigned char>& out) {
  auto f = platform::File::OpenRegular(e.path);
  if (!f) {
    r.error = f.error();
    return;
  }
  in.resize(static_cast<std::size_t>(e.size));
  auto read = ReadFull(*f, in.data(), in.size());
  if (!read) {
    r.error = read.error();
    return;
  }
  std::size_t n = *read;
  (void)f->Close();
  r.summary.size = n;
  r.summary.crc = static_cast<std::uint32_t>(crc32_z(0, in.data(), n));

  deflateReset(&d.z);
  deflateParams(&d.z, d.LevelFor(in.data(), n), Z_DEFAULT_STRATEGY);
  out.resize(deflateBound(&d.z, static_cast<uLong>(n)) + 64);
  d.z.next_in = in.data();
  d.z.avail_in = static_cast<uInt>(n);
  d.z.next_out = out.data();
  d.z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&d.z, Z_FINISH);
  if (rc != Z_STREAM_END) {
    r.error = ZlibFailure("deflate", rc);
    return;
  }
  // Only the bytes made are kept for the writer: the buffers stay with the worker.
  r.out.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(d.z.total_out));
  r.summary.compressedSize = d.z.total_out;
}

Err EntryCompressor::Begin(std::size_t id) {
  std::unique_lock<std::mutex> lk(mu_);
  if (open_ || id != first_ || entries_.empty()) return model::New("zip: entries written out of order");
  Entry& e = entries_.front();
  open_ = true;
  current_ = id;
  out_.clear();
  outPos_ = 0;
  summary_ = {};
  if (e.whole) {
    cv_.wait(lk, [&] { return e.ready; });
    if (e.result->error) return e.result->error;
    out_ = std::move(e.result->out);
    summary_ = e.result->summary;
    e.result.reset();
    finished_ = true;
    return nullptr;
  }
  std::string path = e.path;
  left_ = e.size;
  lk.unlock();
  finished_ = false;
  if (!streamer_.ok) return model::New("zip: out of memory");
  deflateReset(&streamer_.z);
  // A reset keeps the level last set; nothing is pending, so this only sets it.
  deflateParams(&streamer_.z, level_, Z_DEFAULT_STRATEGY);
  streamer_.current = level_;
  auto f = platform::File::OpenRegular(path);
  if (!f) return f.error();
  file_ = std::move(*f);
  return nullptr;
}

// The next piece of a streamed entry into out_.
Err EntryCompressor::FillStreamed() {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kStreamPiece));
  in_.resize(kStreamPiece);
  std::size_t n = 0;
  if (want > 0) {
    auto read = ReadFull(file_, in_.data(), want);
    if (!read) return read.error();
    n = *read;
  }
  left_ -= n;
  // The end of what the walk saw, or of the file if it shrank since.
  bool last = left_ == 0 || n < want;
  summary_.size += n;
  summary_.crc = static_cast<std::uint32_t>(crc32_z(summary_.crc, in_.data(), n));

  z_stream& z = streamer_.z;
  out_.resize(std::max<std::size_t>(deflateBound(&z, static_cast<uLong>(n)), 64 * 1024));
  std::size_t used = 0;
  auto room = [&] {
    z.next_out = out_.data() + used;
    z.avail_out = static_cast<uInt>(out_.size() - used);
  };
  auto grow = [&] {
    used = out_.size() - z.avail_out;
    out_.resize(out_.size() * 2);
    room();
  };
  room();
  int lvl = n > 0 ? streamer_.LevelFor(in_.data(), n) : streamer_.current;
  if (lvl != streamer_.current) {
    // What came before is finished with the old level first; that may need room.
    int rc;
    for (int tries = 0; (rc = deflateParams(&z, lvl, Z_DEFAULT_STRATEGY)) == Z_BUF_ERROR && tries < 16; ++tries) grow();
    if (rc != Z_OK) return ZlibFailure("deflateParams", rc);
    streamer_.current = lvl;
  }
  z.next_in = in_.data();
  z.avail_in = static_cast<uInt>(n);
  while (true) {
    int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return ZlibFailure("deflate", rc);
    if (last ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0) break;
    if (z.avail_out == 0) grow();
  }
  out_.resize(out_.size() - z.avail_out);
  summary_.compressedSize += out_.size();
  if (last) {
    finished_ = true;
    (void)file_.Close();
  }
  return nullptr;
}

Result<std::size_t> EntryCompressor::Read(void* data, std::size_t len) {
  while (outPos_ == out_.size()) {
    if (finished_) return 0;
    out_.clear();
    outPos_ = 0;
    if (Err e = FillStreamed()) return Fail(e);
  }
  std::size_t got = std::min(len, out_.size() - outPos_);
  std::memcpy(data, out_.data() + outPos_, got);
  outPos_ += got;
  return got;
}

EntrySummary EntryCompressor::End() {
  EntrySummary s = summary_;
  std::lock_guard<std::mutex> lk(mu_);
  if (open_ && current_ == first_ && !entries_.empty()) {
    if (entries_.front().whole) ahead_ -= entries_.front().size;
    entries_.pop_front();
    ++first_;
  }
  open_ = false;
  out_.clear();
  out_.shrink_to_fit();
  outPos_ = 0;
  cv_.notify_all();
  return s;
}

}  // namespace kestro::archiver
