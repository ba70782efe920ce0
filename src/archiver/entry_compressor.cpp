#include "archiver/entry_compressor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/platform.hpp"

namespace kestro::archiver {

namespace {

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

EntryCompressor::Deflater::Deflater(int lvl) : level(lvl) {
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

unsigned char* EntryCompressor::Hands::Buffer(std::size_t n) {
  // Not cleared first: only what a file fills is ever touched.
  if (inSize < n) {
    in = std::make_unique_for_overwrite<unsigned char[]>(n);
    inSize = n;
  }
  return in.get();
}

EntryCompressor::EntryCompressor(int level, unsigned workers)
    : level_(level),
      maxWorkers_(workers == kWriterAlone ? 0
                  : workers == 0          ? std::clamp(platform::AvailableCpus(), 1u, 16u)
                                          : workers),
      // Three pieces a thread: each finds the next one free while the
      // writer copies the others out.
      chunkAhead_(std::max<std::uint64_t>(kAheadLimit, 3ull * (maxWorkers_ + 1) * kChunk)),
      writer_(level) {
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

void EntryCompressor::SetSkipped(std::uint64_t dev, std::uint64_t ino) {
  std::lock_guard<std::mutex> lk(mu_);
  skipDev_ = dev;
  skipIno_ = ino;
  skipSet_ = true;
}

std::size_t EntryCompressor::Add(std::string path) {
  // Gathered first, and queued a few at a time: the walk meets the workers
  // at the lock once for several files.
  staged_.push_back(std::move(path));
  std::size_t id = added_++;
  // A small project's first files go at once: workers start on them while
  // the walk goes on.
  if (staged_.size() >= kStage || added_ <= kStage * 4) Flush();
  return id;
}

void EntryCompressor::Flush() {
  if (staged_.empty()) return;
  bool spawn = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& p : staged_) entries_.emplace_back().path = std::move(p);
    // A worker costs its thread and the first touch of its deflate state,
    // about as much as deflating a few KiB: one more is started only for
    // enough files that nobody has taken yet, so a small project is packed
    // by a few threads (or by the writer alone) and a large one on every core.
    if (idle_ == 0 && started_ < maxWorkers_ && Backlog() >= kSpawnBacklog * (started_ + 1)) {
      ++started_;
      spawn = true;
    }
    // Idle workers are woken for a batch's worth, not for every file.
    if (idle_ > 0 && untaken_ + kBatch <= first_ + entries_.size()) work_.notify_one();
  }
  staged_.clear();
  // Started outside the lock, which the running workers need meanwhile.
  // No thread to be had: the writer deflates what the others leave.
  if (spawn) {
    if (auto t = platform::WorkerThread::Start([this] { Work(); })) workers_.push_back(std::move(*t));
  }
}

std::uint64_t EntryCompressor::Backlog() const {
  // Files not opened yet count as large as those opened so far were on
  // average (kFileGuess before any), and a little for the file itself.
  std::uint64_t guess = opened_ == 0 ? kFileGuess : openedBytes_ / opened_ + kPerFile;
  return (first_ + entries_.size() - untaken_) * guess + pieceBacklog_;
}

void EntryCompressor::MaybeSpawn() {
  while (true) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (idle_ > 0 || started_ >= maxWorkers_ || Backlog() < kSpawnBacklog * (started_ + 1)) return;
      ++started_;
    }
    auto t = platform::WorkerThread::Start([this] { Work(); });
    if (!t) return;
    workers_.push_back(std::move(*t));
  }
}

bool EntryCompressor::Take(Unit& u, bool writer) {
  const std::size_t end = first_ + entries_.size();
  auto piece = [&](std::size_t id) {
    Large& l = *At(id).large;
    u = {id, true, l.next++};
    std::uint64_t len = std::min<std::uint64_t>(kChunk, l.size - u.chunk * kChunk);
    l.pieces.emplace_back();
    ahead_ += len;
    pieceBacklog_ -= std::min(pieceBacklog_, len);
    return true;
  };
  auto open = [&](std::size_t id) {
    // Several small files at a time for a worker, while there are plenty:
    // a worker's share of what waits, at most kBatch.
    // As many as make kBatchInput bytes, by the files' sizes so far, once
    // there are enough of them to tell: a small project's files go one at a
    // time, which the writer waits for least.
    std::size_t count = 1;
    if (!writer && opened_ >= kBatchAfter) {
      std::uint64_t avg = openedBytes_ / opened_ + 1;
      count = static_cast<std::size_t>(std::clamp<std::uint64_t>(kBatchInput / avg, 1, std::min(kBatch, end - id)));
    }
    for (std::size_t i = id; i < id + count; ++i) At(i).taken = true;
    untaken_ = id + count;
    u = {id, false, 0, count};
    return true;
  };
  auto morePieces = [&](std::size_t id) {
    const Entry& e = At(id);
    return e.large && !e.large->ended && e.large->next < e.large->chunks;
  };
  // The writer's own entry first, whatever the limits: it is what the
  // others wait for.
  if (writer && first_ < end) {
    if (untaken_ == first_) return open(first_);
    if (At(first_).large) {
      // Only the piece it waits for: one taken further on would keep it
      // from copying out what the workers finish meanwhile, and they would
      // run into the limit.
      if (morePieces(first_) && At(first_).large->pieces.empty()) return piece(first_);
      if (started_ > 0) return false;
    }
  }
  // Pieces of the earliest large file, then the next file.
  while (!large_.empty()) {
    std::size_t id = large_.front();
    if (id < first_ || !morePieces(id)) {
      large_.erase(large_.begin());
      continue;
    }
    if (id == first_ || ahead_ + kChunk <= chunkAhead_) return piece(id);
    return false;
  }
  if (untaken_ < end && (untaken_ == first_ || ahead_ < kAheadLimit)) return open(untaken_);
  return false;
}

void EntryCompressor::Work() {
  Hands h(level_);
  std::unique_lock<std::mutex> lk(mu_);
  while (true) {
    Unit u;
    while (!stop_ && !Take(u, false)) {
      ++idle_;
      work_.wait(lk);
      --idle_;
    }
    if (stop_) return;
    // Woken one at a time: each worker that finds more wakes the next.
    if (idle_ > 0 && (untaken_ + kBatch <= first_ + entries_.size() || !large_.empty())) work_.notify_one();
    Do(lk, u, h);
  }
}

void EntryCompressor::Do(std::unique_lock<std::mutex>& lk, const Unit& u, Hands& h) {
  // Elements of a deque stay where they are while others are added at the
  // back; an entry is dropped only after it is ready and every piece of it
  // handed out is done.
  Entry& e = At(u.id);
  if (u.piece) {
    DeflatePiece(lk, e, u.chunk, h);
  } else {
    OpenEntries(lk, u.id, u.count, h);
  }
}

EntryCompressor::Opening EntryCompressor::OpenFile(const std::string& path, Hands& h) {
  Opening o;
  auto f = platform::File::OpenRegular(path, &o.info);
  if (!f) {
    o.error = f.error();
    if (platform::NothingThere(o.error)) o.error = std::make_shared<FileGoneError>(model::Text(o.error), o.error);
  } else if (skipSet_ && o.info.dev == skipDev_ && o.info.ino == skipIno_) {
    o.skipped = true;
  } else if (!h.d.ok) {
    o.error = model::New("zip: out of memory");
  } else if (o.info.size <= kWholeLimit) {
    o.isWhole = true;
    CompressWhole(*f, o.info, o.whole, h);
  } else {
    o.large = std::make_unique<Large>();
    o.large->size = o.info.size;
    o.large->chunks = static_cast<std::size_t>((o.info.size + kChunk - 1) / kChunk);
    o.large->window = std::make_unique_for_overwrite<unsigned char[]>(kWindow);
    o.large->file = std::move(*f);
  }
  if (f && !o.large) (void)f->Close();
  return o;
}

void EntryCompressor::HandOver(std::size_t id, Opening& o) {
  Entry& e = At(id);
  e.info = o.info;
  e.error = std::move(o.error);
  e.skipped = o.skipped;
  ++opened_;
  openedBytes_ += o.info.size;
  if (o.isWhole) {
    // What a whole file holds until the writer takes it: its stream, and
    // something for the entry itself however small the file.
    e.cost = std::max<std::uint64_t>(o.whole.size, 4096);
    ahead_ += e.cost;
    e.isWhole = true;
    e.whole = std::move(o.whole);
  }
  if (o.large) {
    pieceBacklog_ += o.large->size;
    e.large = std::move(o.large);
    large_.insert(std::upper_bound(large_.begin(), large_.end(), id), id);
    work_.notify_all();
  }
  e.ready = true;
}

void EntryCompressor::OpenEntries(std::unique_lock<std::mutex>& lk, std::size_t id, std::size_t count, Hands& h) {
  // The paths stay where they are meanwhile: taken entries are neither
  // moved nor dropped before they are ready.
  const std::string* first = &At(id).path;
  std::vector<const std::string*> paths;
  if (count > 1) {
    paths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) paths.push_back(&At(id + i).path);
  }
  lk.unlock();
  std::vector<Opening>& done = h.opened;
  done.clear();
  h.batch.reset();
  std::size_t handed = 0;
  std::uint64_t since = 0;
  for (std::size_t i = 0; i < count; ++i) {
    done.push_back(OpenFile(count > 1 ? *paths[i] : *first, h));
    // Handed over at the end, in one turn at the lock; earlier when a large
    // file's pieces are to be shared out, or once the files make more than
    // the writer should wait for.
    bool last = i + 1 == count;
    since += done.back().info.size;
    std::size_t wanted = writerWants_.load(std::memory_order_relaxed);
    bool waited = wanted >= id + handed && wanted <= id + i;
    if (last || done.back().large || since > kBatchInput || waited) {
      since = 0;
      lk.lock();
      for (; handed <= i; ++handed) HandOver(id + handed, done[handed]);
      if (writerWaiting_) ready_.notify_one();
      if (last) break;
      lk.unlock();
      // What was handed over is the writer's to read: the rest goes elsewhere.
      h.batch.reset();
    }
  }
  done.clear();
  h.batch.reset();
}

void EntryCompressor::CompressWhole(platform::File& f, const platform::FileInfo& info, Stream& r, Hands& h) {
  // The file is read a piece at a time into the thread's buffer and the
  // stream grows in the entry's own: what a worker keeps between files does
  // not grow with their sizes. zlib makes the same stream whichever way its
  // input is cut. A small file is read whole, with one read.
  unsigned char* in = h.Buffer(kWorkerPiece);
  std::uint64_t left = info.size;
  auto next = [&]() -> Result<std::size_t> {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kWorkerPiece));
    auto read = ReadFull(f, in, want);
    if (!read) return read;
    // A file that shrank since it was opened ends where it ends now.
    left = *read < want ? 0 : left - *read;
    return read;
  };
  auto first = next();
  if (!first) {
    r.error = first.error();
    return;
  }
  std::size_t n = *first;
  Deflater& d = h.d;
  int level;
  if (left == 0) {
    level = d.LevelFor(in, n);
  } else {
    // The middle of a file larger than a piece is read on its own, and only
    // when the start does not settle it.
    unsigned char middle[kSample];
    level = d.LevelFor(in, static_cast<std::size_t>(info.size), [&]() -> const unsigned char* {
      std::uint64_t at = info.size / 2 - kSample / 2;
      if (at + kSample <= n) return in + at;
      auto got = f.ReadAt(middle, kSample, at);
      return got && *got == kSample ? middle : nullptr;
    });
  }

  z_stream& z = d.z;
  deflateReset(&z);
  deflateParams(&z, level, Z_DEFAULT_STRATEGY);
  // Stored data takes its own size and a little; text seldom half of it.
  std::uint64_t guess = level == 0 ? deflateBound(&z, static_cast<uLong>(info.size)) : info.size / 2 + 64;
  // Small streams follow each other in the thread's batch buffer; a larger
  // one has a buffer of its own.
  constexpr std::size_t kBatchBytes = 64 << 10;
  if (info.size > kBatchBytes / 4) {
    r.buf = std::make_shared<std::vector<unsigned char>>();
  } else {
    if (!h.batch || h.batch->size() > kBatchBytes) {
      h.batch = std::make_shared<std::vector<unsigned char>>();
      h.batch->reserve(8 << 10);
    }
    r.buf = h.batch;
  }
  std::vector<unsigned char>& out = *r.buf;
  r.off = out.size();
  out.resize(r.off + static_cast<std::size_t>(std::max<std::uint64_t>(guess, 64)));
  z.next_out = out.data() + r.off;
  z.avail_out = static_cast<uInt>(out.size() - r.off);
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  while (true) {
    crc = static_cast<std::uint32_t>(crc32_z(crc, in, n));
    total += n;
    bool last = left == 0;
    z.next_in = in;
    z.avail_in = static_cast<uInt>(n);
    int rc = Z_OK;
    while (z.avail_in > 0 || (last && rc != Z_STREAM_END)) {
      if (z.avail_out == 0) {
        std::size_t used = out.size();
        out.resize(r.off + (used - r.off) * 2);
        z.next_out = out.data() + used;
        z.avail_out = static_cast<uInt>(out.size() - used);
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
  out.resize(r.off + static_cast<std::size_t>(z.total_out));
  r.len = static_cast<std::size_t>(z.total_out);
  r.size = total;
  r.crc = crc;
}

void EntryCompressor::DeflatePiece(std::unique_lock<std::mutex>& lk, Entry& e, std::size_t chunk, Hands& h) {
  Large& l = *e.large;
  Made& m = l.pieces[chunk - l.consumed];
  lk.unlock();
  const std::uint64_t start = static_cast<std::uint64_t>(chunk) * kChunk;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, l.size - start));
  // The window before the piece, then the piece.
  unsigned char* buf = h.Buffer(kWindow + kChunk);
  unsigned char* data = buf + kWindow;
  std::size_t dict = 0, n = 0;
  bool after = false;  // past where the file ended: nothing of the entry
  Err error;
  {
    std::unique_lock<std::mutex> rl(l.readMu);
    l.readTurn.wait(rl, [&] { return l.reading == chunk; });
    if (l.short_) {
      after = true;
    } else {
      dict = l.windowLen;
      std::memcpy(data - dict, l.window.get(), dict);
      auto got = ReadFull(l.file, data, want);
      if (!got) {
        error = got.error();
        l.short_ = true;
      } else {
        n = *got;
        if (n < want) l.short_ = true;  // the file shrank: it ends here
        std::size_t keep = std::min(dict + n, kWindow);
        std::memcpy(l.window.get(), data + n - keep, keep);
        l.windowLen = keep;
      }
    }
    ++l.reading;
    rl.unlock();
    l.readTurn.notify_all();
  }
  bool final = !after && (chunk + 1 == l.chunks || n < want);
  if (!after && !error) {
    Deflater& d = h.d;
    int level = n > 0 ? d.LevelFor(data, n) : level_;
    z_stream& z = d.z;
    deflateReset(&z);
    deflateParams(&z, level, Z_DEFAULT_STRATEGY);
    // Stored blocks refer to nothing before them.
    if (level != 0 && dict > 0) deflateSetDictionary(&z, data - dict, static_cast<uInt>(dict));
    m.out.resize(static_cast<std::size_t>(deflateBound(&z, static_cast<uLong>(n))) + 64);
    z.next_in = data;
    z.avail_in = static_cast<uInt>(n);
    z.next_out = m.out.data();
    z.avail_out = static_cast<uInt>(m.out.size());
    // Each piece but the last ends with a sync flush: its blocks end on a
    // byte boundary, none marked as the stream's last, so the next piece's
    // blocks follow right after them.
    const int flush = final ? Z_FINISH : Z_SYNC_FLUSH;
    while (true) {
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        error = ZlibFailure("deflate", rc);
        break;
      }
      if (final ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0) break;
      if (z.avail_out == 0) {
        std::size_t used = m.out.size();
        m.out.resize(used * 2);
        z.next_out = m.out.data() + used;
        z.avail_out = static_cast<uInt>(m.out.size() - used);
      }
    }
    m.out.resize(m.out.size() - z.avail_out);
    // Text comes out at a fraction of the room it was given: the rest is
    // not kept while the piece waits for the writer.
    if (m.out.size() < m.out.capacity() / 2) m.out.shrink_to_fit();
    m.crc = static_cast<std::uint32_t>(crc32_z(0, data, n));
    m.size = n;
  }
  lk.lock();
  m.error = std::move(error);
  m.final = final;
  if (final || m.error) l.ended = true;
  m.ready = true;
  if (writerWaiting_) ready_.notify_one();
}

Result<EntryCompressor::Opened> EntryCompressor::Begin(std::size_t id) {
  Flush();
  std::unique_lock<std::mutex> lk(mu_);
  if (open_ || id != first_ || entries_.empty()) return Fail(model::New("zip: entries written out of order"));
  Entry& e = entries_.front();
  open_ = true;
  current_ = id;
  out_.clear();
  doneWhole_ = false;
  summary_ = {};
  // Until its entry is ready the writer does what no worker has taken yet,
  // its own entry first: with no worker running it does it all, and
  // otherwise it is one more pair of hands instead of a thread that waits.
  while (!e.ready) {
    Unit u;
    if (Take(u, true)) {
      Do(lk, u, writer_);
    } else {
      Wait(lk, id);
    }
  }
  if (e.error) return Fail(e.error);
  if (e.isWhole) {
    // The stream is the writer's now: Next needs no lock for it.
    if (e.whole.error) return Fail(e.whole.error);
    cur_ = std::move(e.whole);
    summary_ = {cur_.size, cur_.len, cur_.crc};
    Release(e.cost);
    e.cost = 0;
    whole_ = true;
  }
  Opened o;
  o.info = e.info;
  o.skipped = e.skipped;
  return o;
}

Result<std::span<const unsigned char>> EntryCompressor::Next() {
  if (whole_) {
    if (doneWhole_) return std::span<const unsigned char>();
    doneWhole_ = true;
    return std::span<const unsigned char>(cur_.buf->data() + cur_.off, cur_.len);
  }
  out_.clear();
  std::unique_lock<std::mutex> lk(mu_);
  Entry& e = At(current_);
  if (!e.large || doneWhole_) return std::span<const unsigned char>();
  Large& l = *e.large;
  lk.unlock();
  MaybeSpawn();
  lk.lock();
  while (l.pieces.empty() || !l.pieces.front().ready) {
    Unit u;
    if (Take(u, true)) {
      Do(lk, u, writer_);
    } else {
      Wait(lk, current_);
    }
  }
  Made& m = l.pieces.front();
  if (m.error) return Fail(m.error);
  out_ = std::move(m.out);
  // A piece is at most kChunk long: z_off_t holds it on every system.
  summary_.crc = static_cast<std::uint32_t>(crc32_combine(summary_.crc, m.crc, static_cast<z_off_t>(m.size)));
  summary_.size += m.size;
  summary_.compressedSize += out_.size();
  if (m.final) doneWhole_ = true;
  Release(std::min<std::uint64_t>(kChunk, l.size - static_cast<std::uint64_t>(l.consumed) * kChunk));
  l.pieces.pop_front();
  ++l.consumed;
  return std::span<const unsigned char>(out_);
}

EntrySummary EntryCompressor::End() {
  std::unique_lock<std::mutex> lk(mu_);
  EntrySummary s = summary_;
  if (open_ && current_ == first_ && !entries_.empty()) {
    Entry& e = entries_.front();
    if (e.large) {
      Large& l = *e.large;
      // Nothing more of it is handed out; what is under way is waited for,
      // since it reads the entry's file.
      l.ended = true;
      while (!l.pieces.empty()) {
        while (!l.pieces.front().ready) Wait(lk, current_);
        Release(std::min<std::uint64_t>(kChunk, l.size - static_cast<std::uint64_t>(l.consumed) * kChunk));
        l.pieces.pop_front();
        ++l.consumed;
      }
      pieceBacklog_ -= std::min(pieceBacklog_, l.size - std::min(l.size, static_cast<std::uint64_t>(l.next) * kChunk));
    }
    Release(e.cost);
    entries_.pop_front();
    ++first_;
  }
  open_ = false;
  whole_ = false;
  cur_.buf.reset();
  if (out_.capacity() > kWholeLimit) {
    out_.clear();
    out_.shrink_to_fit();
  }
  return s;
}

void EntryCompressor::Release(std::uint64_t bytes) {
  // When the limits held workers back, there is room again.
  bool held = ahead_ >= kAheadLimit || ahead_ + kChunk > chunkAhead_;
  ahead_ -= bytes;
  if (held && idle_ > 0) work_.notify_one();
}

void EntryCompressor::Wait(std::unique_lock<std::mutex>& lk, std::size_t id) {
  // A worker with the entry in its batch hands it over at once.
  writerWants_.store(id, std::memory_order_relaxed);
  writerWaiting_ = true;
  ready_.wait(lk);
  writerWaiting_ = false;
  writerWants_.store(SIZE_MAX, std::memory_order_relaxed);
}

}  // namespace kestro::archiver
