// File system primitives for the archiver: file information with or without
// following links, folder listings, and a file handle with positioned I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "model/errors.hpp"

namespace kestro::platform {

struct FileInfo {
  bool isDir = false;
  bool isRegular = false;
  bool isSymlink = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
  unsigned mode = 0;       // permission bits (07777)
  std::uint64_t dev = 0, ino = 0;
};

// Nothing to read at a path: no such file (removed since it was listed),
// a link that leads nowhere, or a loop of links. Its text is the system's own.
class NothingThereError : public model::WrappedError {
 public:
  using WrappedError::WrappedError;
};
inline bool NothingThere(const Err& e) { return model::As<NothingThereError>(e) != nullptr; }

// Errors read "stat <path>: <reason>" (or "lstat …" when links are not
// followed); a NothingThereError when nothing is there.
Result<FileInfo> StatFile(const std::string& path, bool followLinks);

// The names in a folder ("." and ".." left out), in no particular order.
// Errors read "open <path>: <reason>".
Result<std::vector<std::string>> ListDir(const std::string& path);

// The names with what the folder itself tells of each one's kind, without
// a look at each (a link is no folder here, as for StatFile without
// following links); Unknown where the file system does not tell.
struct DirEntry {
  enum class Kind { Folder, File, Link, Other, Unknown };
  std::string name;
  Kind kind = Kind::Unknown;
};
Result<std::vector<DirEntry>> ListDirEntries(const std::string& path);

// Whether a file known to be a regular one can be opened for reading now:
// the error File::OpenRegular would give when it cannot (no permission,
// vanished meanwhile), at the cost of an open and a close.
Err CheckOpens(const std::string& path);

// Creates one folder with the permission bits (before the process's mask);
// an existing folder is no failure, anything else in the way is.
Err MakeDir(const std::string& path, unsigned perm);

// Reads a small file whole, only when it is a regular file once links are
// followed and holds at most maxBytes. A pipe, socket or device is never
// opened (opening a pipe blocks until a writer comes; a device may never
// end). Errors read "<path> is not a regular file", "<path> is larger than
// <limit>", or "stat|open|read <path>: <reason>".
Result<std::string> ReadRegularFile(const std::string& path, std::uint64_t maxBytes);

// The checks of ReadRegularFile alone, for a file that another reader will
// read: an error when what is at path is no regular file or is larger than
// maxBytes. Nothing at the path passes: the reader reports that as usual.
Err CheckRegularFile(const std::string& path, std::uint64_t maxBytes);

// Removes a file (not a folder); a missing file is no failure.
Err RemoveFile(const std::string& path);

// Removes an empty folder; a missing one is no failure, one with anything
// in it is. Errors read "remove <path>: <reason>".
Err RemoveDir(const std::string& path);

// Renames src over dst (replacing a file there): false, and no error, when
// nothing is at src. Errors read "rename <src> <dst>: <reason>".
Result<bool> RenameIfPresent(const std::string& src, const std::string& dst);

// The longest path (from the root of the disk) and the longest name of one
// of its elements that the system opens, counted in `unit`: bytes of UTF-8
// on POSIX, UTF-16 code units on Windows (where the long paths of Windows 10
// count once the system allows them). PathLength counts a path that way.
struct PathLimits {
  std::size_t path = 0;
  std::size_t name = 0;
  const char* unit = "bytes";
};
PathLimits MaxPathLengths();
std::size_t PathLength(std::string_view utf8);

// The failure of a call that makes a new name when something (a link
// included) already has it; its text is the system's own.
class NameTakenError : public model::WrappedError {
 public:
  using WrappedError::WrappedError;
};
inline bool NameTaken(const Err& e) { return model::As<NameTakenError>(e) != nullptr; }

// Creates a new file for writing in binary as a C stream; fails with a
// NameTakenError when anything (a link included) already has the name. The
// file can be removed while the stream is open, also on Windows, so that the
// clean-up of an interrupted run takes it away while a writer still holds it.
Result<std::FILE*> CreateNewStream(const std::string& path);

class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;

  // Creates or truncates a file for writing (and reading), with the
  // permission bits for a new file. With noFollow a symbolic link at the
  // path is an error instead of being followed.
  static Result<File> Create(const std::string& path, unsigned perm, bool noFollow);
  // Creates a new file for writing (and reading); fails when anything,
  // a symbolic link included, already has the name.
  static Result<File> CreateNew(const std::string& path, unsigned perm);
  // Opens an existing file for reading, refusing anything but a regular
  // file: a pipe put in its place after a check does not block the open.
  // With info, what the open file is (size, time, mode, identity) comes
  // from that one open. Nothing at the path is a NothingThereError.
  static Result<File> OpenRegular(const std::string& path, FileInfo* info = nullptr);

  Err WriteAll(const void* data, std::size_t n);
  // Reads up to n bytes from the current position: how many, 0 at the end.
  Result<std::size_t> Read(void* data, std::size_t n);
  Err WriteAt(const void* data, std::size_t n, std::uint64_t offset);
  // Reads up to n bytes at offset: how many, 0 at the end of the file.
  // Where Read goes on from stays where it was.
  Result<std::size_t> ReadAt(void* data, std::size_t n, std::uint64_t offset);
  Err Truncate(std::uint64_t size);
  Err Close();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace kestro::platform
