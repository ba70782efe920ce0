// Deflating the files of an archive on every core, handed to the zip writer
// in the order it writes them.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/errors.hpp"
#include "platform/files.hpp"
#include "platform/thread.hpp"

namespace kestro::archiver {

// What one file became: the raw deflate stream's length and the file's
// own size and CRC-32, as the zip headers record them.
struct EntrySummary {
  std::uint64_t size = 0;
  std::uint64_t compressedSize = 0;
  std::uint32_t crc = 0;
};

// Files are queued as the walk finds them; worker threads deflate them ahead
// of the writer, each whole file into one raw deflate stream (so an entry's
// bytes are the same however many cores there are). Files larger than
// kWholeLimit are deflated by the writer's thread as it copies them, so that
// memory never grows with a file's size; the workers go on with the files
// after it meanwhile. What the workers hold for the writer is bounded by
// kAheadLimit bytes of input. Workers are started as files wait for them,
// and a file that none has taken when the writer needs it is deflated by
// the writer itself.
//
// Data that does not compress (media, archives, keys) is written as stored
// deflate blocks: the entry keeps method 8, and no time goes into trying.
// A sample of each piece decides: its byte frequencies when they settle it,
// otherwise deflating it at the fastest level.
class EntryCompressor {
 public:
  static constexpr std::size_t kWholeLimit = 512 << 10;
  static constexpr std::uint64_t kAheadLimit = 4 << 20;
  // How much of a file a worker reads at a time.
  static constexpr std::size_t kWorkerPiece = 128 << 10;
  // Bytes of files waiting for a worker that make it worth starting one
  // more: kSpawnBacklog for each worker already started.
  static constexpr std::uint64_t kSpawnBacklog = 64 << 10;

  // workers: at most that many threads besides the writer's (0: one per
  // processor the process may use), started as the queue fills.
  explicit EntryCompressor(int level, unsigned workers = 0);
  ~EntryCompressor();
  EntryCompressor(const EntryCompressor&) = delete;
  EntryCompressor& operator=(const EntryCompressor&) = delete;

  // Queues a file of which at most size bytes are read (a file that grows
  // meanwhile adds nothing past what the walk saw); ids count from 0.
  std::size_t Add(std::string path, std::uint64_t size);

  // The writer's side, one entry at a time in the order of their ids:
  // Begin, Read until it gives 0 bytes, then End.
  Err Begin(std::size_t id);
  Result<std::size_t> Read(void* data, std::size_t len);
  EntrySummary End();

 private:
  // What a worker made of a file; only the files ahead of the writer have one.
  struct Made {
    Err error;
    std::vector<unsigned char> out;
    EntrySummary summary;
  };
  // Every file found by the walk waits here until the writer has it, so it
  // is kept small.
  struct Entry {
    std::string path;
    std::uint64_t size = 0;
    bool whole = false;  // deflated by a worker
    bool ready = false;
    std::unique_ptr<Made> result;
  };
  // A deflate stream with the sampler that decides how each piece is written.
  struct Deflater {
    z_stream z{}, sampler{};
    int level, current;
    bool ok = false;
    explicit Deflater(int level);
    ~Deflater();
    // The level for n bytes held whole in data.
    int LevelFor(const unsigned char* data, std::size_t n);
    // The same for n bytes of which start holds the first kSample; middle()
    // gives the kSample from n / 2 - kSample / 2 when asked, or null.
    template <class Middle>
    int LevelFor(const unsigned char* start, std::size_t n, Middle middle);
  };

  using Piece = std::unique_ptr<unsigned char[]>;

  void Work();
  bool CanDispatch() const;
  // Called with mu_ held: the next file for a worker (CanDispatch) or the
  // writer's own, marked as taken; its id.
  std::size_t TakeNext();
  static void CompressWhole(const Entry& e, Made& r, Deflater& d, Piece& in);
  // Deflates a taken file with d, outside the lock, and hands it over.
  // Called and returns with lk held.
  void Deflate(std::unique_lock<std::mutex>& lk, Entry& e, Deflater& d, Piece& in);
  Err FillStreamed();

  const int level_;
  const unsigned maxWorkers_;
  std::mutex mu_;
  std::condition_variable work_;   // the workers wait here for a file
  std::condition_variable ready_;  // the writer waits here for its entry
  std::deque<Entry> entries_;       // indexed by id - first_
  std::size_t first_ = 0;           // ids below were consumed and dropped
  std::size_t nextDispatch_ = 0;    // next id a worker looks at
  std::uint64_t ahead_ = 0;         // input bytes dispatched and not yet consumed
  std::uint64_t backlog_ = 0;       // input bytes of whole files not yet dispatched
  unsigned started_ = 0;            // workers started
  unsigned idle_ = 0;               // workers waiting for a file
  bool stop_ = false;
  std::vector<platform::WorkerThread> workers_;

  // The writer's entry.
  std::size_t current_ = 0;
  bool open_ = false;
  std::vector<unsigned char> out_;
  std::size_t outPos_ = 0;
  bool finished_ = false;
  EntrySummary summary_;
  // Streamed entries only.
  Deflater streamer_;
  platform::File file_;
  std::vector<unsigned char> in_;
  std::uint64_t left_ = 0;
  // Whole files the writer deflates itself.
  Piece writerIn_;
};

}  // namespace kestro::archiver
