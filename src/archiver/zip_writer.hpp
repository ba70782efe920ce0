// A zip writer that streams each entry to the file as it comes, on zlib's
// minizip, and keeps nothing of it afterwards but its central directory
// record: the memory of an archive grows by about a hundred bytes an entry,
// never with the files' sizes.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "model/errors.hpp"
#include "platform/files.hpp"

namespace kestro::archiver {

// What the headers say about an entry besides its data.
struct EntryHeader {
  std::string name;         // "/"-separated; a folder's ends in "/"
  std::uint32_t attrs = 0;  // external attributes (unix mode << 16, MS-DOS bits)
  std::time_t mtime = 0;    // kept as local MS-DOS time and as UTC seconds
};

class ZipWriter {
 public:
  // Writes into file from its start; what was in it is cut off.
  static Result<std::unique_ptr<ZipWriter>> Open(platform::File& file);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A folder: stored, no data.
  Err AddFolder(const EntryHeader& h);
  // A file whose data comes already deflated (a raw deflate stream): Begin,
  // Write the stream, then End with the file's own size and CRC-32.
  // sizeHint, the size the walk saw, decides whether the entry needs the
  // 64-bit fields; level, the one the stream was made with, goes into the
  // header's flags.
  Err BeginFile(const EntryHeader& h, std::uint64_t sizeHint, int level);
  Err Write(const void* data, std::size_t n);
  Err EndFile(std::uint64_t size, std::uint32_t crc);

  // Writes the central directory: the archive is complete. An archive
  // without entries is its end record alone.
  Err Finish();
  // Stops where it is: what was written stays, without a central directory.
  void Abandon();

 private:
  struct Out;
  ZipWriter();
  Err Failed(int code, const std::string& what);
  Err AddZip64End(std::uint64_t directory);

  std::unique_ptr<Out> out_;
  void* zf_ = nullptr;
  std::string entry_;  // the open entry's name, for errors
  std::uint64_t entries_ = 0;
};

}  // namespace kestro::archiver
