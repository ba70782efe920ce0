// Deflating the files of an archive on every core, handed to the zip writer
// in the order it writes them.
#pragma once

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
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

// The failure of Begin for a file that was not there to read any more
// (removed since the walk listed it, a link that leads nowhere or a loop of
// links): the writer leaves it out, naming it. Its text is the system's.
class FileGoneError : public model::WrappedError {
 public:
  using WrappedError::WrappedError;
};
inline bool FileGone(const Err& e) { return model::As<FileGoneError>(e) != nullptr; }

// Files are queued as the walk finds them, by path alone: a worker opens
// each one once, takes its size, time and mode from that open, reads it and
// deflates it, ahead of the writer. A file of at most kWholeLimit becomes
// one raw deflate stream made by one worker. A larger one is cut into
// pieces of kChunk that the workers deflate side by side, each primed with
// the kWindow bytes before it, and each but the last ended on a byte
// boundary (a sync flush), so that the pieces joined are one deflate stream
// of the whole file. The cuts fall at fixed offsets: an entry's bytes are
// the same however many cores there are. What the workers hold for the
// writer is bounded (kAheadLimit, kChunkAheadLimit bytes of input). Workers
// are started as files wait for them, and whatever no worker has taken when
// the writer needs it the writer deflates itself.
//
// Data that does not compress (media, archives, keys) is written as stored
// deflate blocks: the entry keeps method 8, and no time goes into trying.
// A sample of each file, and of each piece of a large one, decides: its
// byte frequencies when they settle it, otherwise deflating it at the
// fastest level.
class EntryCompressor {
 public:
  static constexpr std::size_t kWholeLimit = 512 << 10;
  static constexpr std::uint64_t kAheadLimit = 4 << 20;
  // How much of a whole file a worker reads at a time.
  static constexpr std::size_t kWorkerPiece = 128 << 10;
  // The pieces of a large file, and the window that primes each one.
  static constexpr std::size_t kChunk = 256 << 10;
  static constexpr std::size_t kWindow = 32 << 10;
  // At most so many small files taken at once, so that the threads meet
  // at the queue's lock once for several of them.
  static constexpr std::size_t kBatch = 32;
  static constexpr std::uint64_t kBatchInput = 8 << 10;
  static constexpr std::uint64_t kBatchAfter = 256;
  // Files waiting for a worker that make it worth starting one more:
  // kSpawnBacklog bytes for each worker already started, a file whose size
  // is not known yet counted as kFileGuess.
  static constexpr std::uint64_t kSpawnBacklog = 64 << 10;
  static constexpr std::uint64_t kFileGuess = 16 << 10;
  static constexpr std::uint64_t kPerFile = 1 << 10;
  // Files handed to the queue at once.
  static constexpr std::size_t kStage = 16;

  // workers: at most that many threads besides the writer's (0: one per
  // processor the process may use), started as the queue fills;
  // kWriterAlone: none, the writer's thread does everything when it asks.
  static constexpr unsigned kWriterAlone = ~0u;
  explicit EntryCompressor(int level, unsigned workers = 0);
  ~EntryCompressor();
  EntryCompressor(const EntryCompressor&) = delete;
  EntryCompressor& operator=(const EntryCompressor&) = delete;

  // A file that is never packed, whatever path leads to it (the archive
  // being written): Begin says so with Skipped.
  void SetSkipped(std::uint64_t dev, std::uint64_t ino);

  // Queues a file, to be opened when a worker gets to it; ids count from 0.
  // At most the size it has when opened is read (a file that grows
  // meanwhile adds nothing past that).
  std::size_t Add(std::string path);

  // What Begin found.
  struct Opened {
    platform::FileInfo info;  // size, time and mode of the file as opened
    bool skipped = false;     // no regular file any more, or the archive itself: no entry
  };

  // The writer's side, one entry at a time in the order of their ids:
  // Begin, Next until it gives no bytes, then End. A FileGoneError from
  // Begin: nothing was there to read; End all the same.
  Result<Opened> Begin(std::size_t id);
  // The next stretch of the entry's raw deflate stream; empty at its end.
  // Valid until the next call.
  Result<std::span<const unsigned char>> Next();
  EntrySummary End();

 private:
  // A deflate stream with the sampler that decides how each piece is written.
  struct Deflater {
    z_stream z{}, sampler{};
    int level;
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
  // Whole files' streams, several of them one after the other in one
  // buffer: the threads, which share one malloc arena, meet there once for
  // several small files instead of once for each.
  using Shared = std::shared_ptr<std::vector<unsigned char>>;
  struct Stream {
    Err error;
    Shared buf;
    std::size_t off = 0, len = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
  };
  struct Opening;
  // What a thread keeps between the pieces it deflates.
  struct Hands {
    Deflater d;
    std::unique_ptr<unsigned char[]> in;
    std::size_t inSize = 0;
    Shared batch;                 // where small files' streams go
    std::vector<Opening> opened;  // a batch of files until handed over
    explicit Hands(int level) : d(level) {}
    unsigned char* Buffer(std::size_t n);
  };
  // A stretch of deflate stream with what it was made of.
  struct Made {
    Err error;
    std::vector<unsigned char> out;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool final = false;  // the stream's last piece
    bool ready = false;
  };
  // A file larger than kWholeLimit, cut into pieces.
  struct Large {
    platform::File file;
    std::uint64_t size = 0;
    std::size_t chunks = 0;    // as many as its size asks for
    std::size_t next = 0;      // the next piece to hand out
    std::deque<Made> pieces;   // handed out, indexed by piece - consumed
    std::size_t consumed = 0;  // pieces the writer is done with
    bool ended = false;        // a piece was the last (the file may have shrunk)
    // The pieces are read in their order, one at a time, each beginning
    // with the window that ended the one before it, so that whatever
    // happens to the file meanwhile, every piece is primed with the bytes
    // that came before it in the entry.
    std::mutex readMu;
    std::condition_variable readTurn;
    std::size_t reading = 0;  // the piece whose turn it is
    std::unique_ptr<unsigned char[]> window;
    std::size_t windowLen = 0;
    bool short_ = false;  // a read came up short: the file ends there
  };
  // Every file found by the walk waits here until the writer has it, so it
  // is kept small.
  struct Entry {
    std::string path;
    bool taken = false;
    bool ready = false;      // whole: deflated; large: opened and cut up; or failed
    std::uint64_t cost = 0;  // counted in ahead_ until consumed
    Err error;
    bool skipped = false;
    platform::FileInfo info;
    bool isWhole = false;
    Stream whole;
    std::unique_ptr<Large> large;
  };
  // What opening a file gave, until it is handed over.
  struct Opening {
    platform::FileInfo info;
    Err error;
    bool skipped = false;
    bool isWhole = false;
    Stream whole;
    std::unique_ptr<Large> large;
  };
  // One piece of work, taken under mu_.
  struct Unit {
    std::size_t id = 0;
    bool piece = false;  // a piece of a large file, else opening files
    std::size_t chunk = 0;
    std::size_t count = 1;  // files from id on
  };

  void Work();
  // Called with mu_ held. writer: the writer's own entry goes first and is
  // never held back by the limits.
  bool Take(Unit& u, bool writer);
  // Does the unit with lk held on entry and exit, unlocking meanwhile.
  void Do(std::unique_lock<std::mutex>& lk, const Unit& u, Hands& h);
  void OpenEntries(std::unique_lock<std::mutex>& lk, std::size_t id, std::size_t count, Hands& h);
  Opening OpenFile(const std::string& path, Hands& h);
  // With mu_ held.
  void HandOver(std::size_t id, Opening& o);
  void DeflatePiece(std::unique_lock<std::mutex>& lk, Entry& e, std::size_t chunk, Hands& h);
  static void CompressWhole(platform::File& f, const platform::FileInfo& info, Stream& r, Hands& h);
  // Starts workers while the backlog pays for them; the writer's thread only.
  void MaybeSpawn();
  // Queues what Add gathered.
  void Flush();
  // With mu_ held: bytes waiting for a worker, as far as known.
  std::uint64_t Backlog() const;
  // With mu_ held: input bytes the writer is done with.
  void Release(std::uint64_t bytes);
  // The writer waits for its entry (or its next piece) with mu_ held.
  void Wait(std::unique_lock<std::mutex>& lk, std::size_t id);
  Entry& At(std::size_t id) { return entries_[id - first_]; }

  const int level_;
  const unsigned maxWorkers_;
  std::uint64_t chunkAhead_;
  std::uint64_t skipDev_ = 0, skipIno_ = 0;
  bool skipSet_ = false;
  std::mutex mu_;
  std::condition_variable work_;                    // the workers wait here for work
  std::condition_variable ready_;                   // the writer waits here for its entry or piece
  std::deque<Entry> entries_;                       // indexed by id - first_
  std::size_t first_ = 0;                           // ids below were consumed and dropped
  std::size_t untaken_ = 0;                         // ids below were taken
  std::vector<std::size_t> large_;                  // ids of large files with pieces to hand out, in order
  std::uint64_t ahead_ = 0;                         // input bytes taken and not yet consumed
  std::uint64_t pieceBacklog_ = 0;                  // bytes of pieces not yet handed out
  unsigned started_ = 0;                            // workers started
  unsigned idle_ = 0;                               // workers waiting for work
  bool writerWaiting_ = false;                      // the writer waits on ready_
  std::atomic<std::size_t> writerWants_{SIZE_MAX};  // for this entry
  std::uint64_t opened_ = 0, openedBytes_ = 0;      // files opened so far, and their sizes
  bool stop_ = false;
  std::vector<platform::WorkerThread> workers_;

  // The walk's files not queued yet (the writer's thread).
  std::vector<std::string> staged_;
  std::size_t added_ = 0;
  // The writer's entry.
  std::size_t current_ = 0;
  bool whole_ = false;  // its stream is in out_
  bool open_ = false;
  std::vector<unsigned char> out_;  // what Next handed out last
  Stream cur_;                      // a whole file's stream
  bool doneWhole_ = false;
  EntrySummary summary_;
  Hands writer_;
};

}  // namespace kestro::archiver
