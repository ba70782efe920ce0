#include "archiver/entry_compressor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/platform.hpp"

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

namespace {

// Whether the byte frequencies of a sample alone (what a Huffman code of
// its bytes would take, before any match is found) bring it well below
// kIncompressible of its size; when they do, the fastest level would too,
// and the sample need not be deflated to tell.
bool ClearlyCompresses(const unsigned char* data, std::size_t n) {
  // Four tables, so that runs of one byte do not wait on one counter.
  std::uint32_t counts[4][256] = {};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++counts[0][data[i]];
    ++counts[1][data[i + 1]];
    ++counts[2][data[i + 2]];
    ++counts[3][data[i + 3]];
  }
  for (; i < n; ++i) ++counts[0][data[i]];
  // n log2 n - sum c log2 c: the sample's order-0 entropy in bits.
  double bits = static_cast<double>(n) * std::log2(static_cast<double>(n));
  for (int b = 0; b < 256; ++b) {
    std::uint32_t c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
    if (c > 1) bits -= c * std::log2(static_cast<double>(c));
  }
  // Seven bits a byte leave room for the code's own description and its
  // rounding; text and code come out at four or five.
  return bits < 7.0 * static_cast<double>(n);
}

}  // namespace

template <class Middle>
int EntryCompressor::Deflater::LevelFor(const unsigned char* start, std::size_t n, Middle middle) {
  if (n < kSampleFloor || level == 0) return level;
  unsigned char out[kSample + 256];
  // The start and the middle: a header that compresses in front of data
  // that does not is common (media, archives), and the bulk decides.
  for (int which = 0; which < 2; ++which) {
    const unsigned char* sample = which == 0 ? start : middle();
    // Not there to look at (the file shrank): taken to compress.
    if (!sample) return level;
    if (ClearlyCompresses(sample, kSample)) return level;
    deflateReset(&sampler);
    sampler.next_in = const_cast<unsigned char*>(sample);
    sampler.avail_in = kSample;
    sampler.next_out = out;
    sampler.avail_out = sizeof out;
    if (deflate(&sampler, Z_FINISH) != Z_STREAM_END) return level;
    if (sampler.total_out < kIncompressible * kSample) return level;
  }
  return 0;
}

int EntryCompressor::Deflater::LevelFor(const unsigned char* data, std::size_t n) {
  return LevelFor(data, n, [&] { return data + n / 2 - kSample / 2; });
}

EntryCompressor::EntryCompressor(int level, unsigned workers)
    : level_(level), maxWorkers_(workers == 0 ? std::clamp(platform::AvailableCpus(), 1u, 16u) : workers),
      streamer_(level) {
  workers_.reserve(maxWorkers_);
}

EntryCompressor::~EntryCompressor() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : workers_) t.Join();
}

std::size_t EntryCompressor::Add(std::string path, std::uint64_t size) {
  std::size_t id;
  bool spawn = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    Entry e;
    e.path = std::move(path);
    e.size = size;
    e.whole = size <= kWholeLimit;
    if (e.whole) backlog_ += size;
    entries_.push_back(std::move(e));
    id = first_ + entries_.size() - 1;
    // A worker costs its thread and the first touch of its deflate state,
    // about as much as deflating a few KiB: one more is started only for
    // enough files that nobody has taken yet, so a small project is packed
    // by a few threads (or by the writer alone) and a large one on every core.
    if (idle_ == 0 && started_ < maxWorkers_ && backlog_ >= kSpawnBacklog * (started_ + 1)) {
      ++started_;
      spawn = true;
    }
    work_.notify_one();
  }
  // Started outside the lock, which the running workers need meanwhile.
  // No thread to be had: the writer deflates what the others leave.
  if (spawn) {
    if (auto t = platform::WorkerThread::Start([this] { Work(); })) workers_.push_back(std::move(*t));
  }
  return id;
}

std::size_t EntryCompressor::TakeNext() {
  std::size_t id = std::max(nextDispatch_, first_);
  while (!entries_[id - first_].whole) ++id;
  nextDispatch_ = id + 1;
  Entry& e = entries_[id - first_];
  ahead_ += e.size;
  backlog_ -= e.size;
  return id;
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
  Piece in;
  std::unique_lock<std::mutex> lk(mu_);
  while (true) {
    ++idle_;
    work_.wait(lk, [&] { return stop_ || CanDispatch(); });
    --idle_;
    if (stop_) return;
    // Elements of a deque stay where they are while others are added at
    // the back; this one is dropped only after it is ready.
    Entry& e = entries_[TakeNext() - first_];
    // Woken one at a time: each worker that finds more wakes the next.
    if (CanDispatch()) work_.notify_one();
    Deflate(lk, e, d, in);
  }
}

void EntryCompressor::Deflate(std::unique_lock<std::mutex>& lk, Entry& e, Deflater& d, Piece& in) {
  lk.unlock();
  auto made = std::make_unique<Made>();
  if (!d.ok) {
    made->error = model::New("zip: out of memory");
  } else {
    CompressWhole(e, *made, d, in);
  }
  lk.lock();
  e.result = std::move(made);
  e.ready = true;
  ready_.notify_one();
}

void EntryCompressor::CompressWhole(const Entry& e, Made& r, Deflater& d, Piece& in) {
  auto f = platform::File::OpenRegular(e.path);
  if (!f) {
    r.error = f.error();
    return;
  }
  // The file is read a piece at a time into the worker's buffer (not
  // cleared first: only what a file fills is ever touched) and the stream
  // grows in the entry's own: what a worker keeps between files does not
  // grow with their sizes. zlib makes the same stream whichever way its
  // input is cut.
  if (!in) in = std::make_unique_for_overwrite<unsigned char[]>(kWorkerPiece);
  std::uint64_t left = e.size;
  auto next = [&]() -> Result<std::size_t> {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kWorkerPiece));
    auto read = ReadFull(*f, in.get(), want);
    if (!read) return read;
    // A file that shrank since the walk ends where it ends now.
    left = *read < want ? 0 : left - *read;
    return read;
  };
  auto first = next();
  if (!first) {
    r.error = first.error();
    return;
  }
  std::size_t n = *first;
  int level;
  if (left == 0) {
    level = d.LevelFor(in.get(), n);
  } else {
    // The middle of a file larger than a piece is read on its own, and only
    // when the start does not settle it.
    unsigned char middle[kSample];
    level = d.LevelFor(in.get(), static_cast<std::size_t>(e.size), [&]() -> const unsigned char* {
      std::uint64_t at = e.size / 2 - kSample / 2;
      if (at + kSample <= n) return in.get() + at;
      auto got = f->ReadAt(middle, kSample, at);
      return got && *got == kSample ? middle : nullptr;
    });
  }

  z_stream& z = d.z;
  deflateReset(&z);
  deflateParams(&z, level, Z_DEFAULT_STRATEGY);
  // Stored data takes its own size and a little; text seldom half of it.
  std::uint64_t guess = level == 0 ? deflateBound(&z, static_cast<uLong>(e.size)) : e.size / 2 + 4096;
  r.out.resize(static_cast<std::size_t>(std::max<std::uint64_t>(guess, 256)));
  z.next_out = r.out.data();
  z.avail_out = static_cast<uInt>(r.out.size());
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  while (true) {
    crc = static_cast<std::uint32_t>(crc32_z(crc, in.get(), n));
    total += n;
    bool last = left == 0;
    z.next_in = in.get();
    z.avail_in = static_cast<uInt>(n);
    int rc = Z_OK;
    while (z.avail_in > 0 || (last && rc != Z_STREAM_END)) {
      if (z.avail_out == 0) {
        std::size_t used = r.out.size();
        r.out.resize(used * 2);
        z.next_out = r.out.data() + used;
        z.avail_out = static_cast<uInt>(r.out.size() - used);
      }
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) {
        r.error = ZlibFailure("deflate", rc);
        return;
      }
    }
    if (last) break;
    auto more = next();
    if (!more) {
      r.error = more.error();
      return;
    }
    n = *more;
  }
  (void)f->Close();
  r.out.resize(static_cast<std::size_t>(z.total_out));
  r.summary.size = total;
  r.summary.crc = crc;
  r.summary.compressedSize = z.total_out;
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
  // Until its entry is ready the writer deflates what no worker has taken
  // yet, its own entry first: with no worker running it does it all, and
  // otherwise it is one more pair of hands instead of a thread that waits.
  while (e.whole && !e.ready) {
    if (nextDispatch_ <= id || CanDispatch()) {
      Deflate(lk, entries_[TakeNext() - first_], streamer_, writerIn_);
    } else {
      // Nothing else becomes free meanwhile: only this thread adds files
      // and consumes them.
      ready_.wait(lk, [&] { return e.ready; });
    }
  }
  if (e.whole) {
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
  work_.notify_one();
  return s;
}

}  // namespace kestro::archiver
