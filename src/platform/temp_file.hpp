// A file of the run's own that is gone when the run is done with it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "model/errors.hpp"
#include "platform/files.hpp"

namespace kestro::platform {

// Created new (never opened through a link or a file someone else placed
// under its name), readable and writable by the user alone, and removed when
// the object goes or the process ends, whichever comes first — unless it is
// handed over with Keep.
class TemporaryFile {
 public:
  // What goes with the file when it is removed.
  enum class Leftovers {
    None,
    // Files beside it named "<name>.<anything>": a writer that builds the
    // file under a name of its own and renames it at the end leaves those.
    Beside,
  };

  TemporaryFile() = default;
  explicit TemporaryFile(Leftovers leftovers) : leftovers_(leftovers) {}
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates the file empty and open for writing; fails with a
  // NameTakenError if anything already has the name. Errors read
  // "open <path>: <reason>" or "chmod <path>: <reason>".
  Err Create(const std::string& path);

  // False on a write error; the reason is in platform::LastErrorText().
  bool Write(const char* data, size_t len);
  // Flushes and closes the stream, when open. Errors read "write <path>:
  // <reason>" or "close <path>: <reason>".
  Err Close();

  // Hands the file over (renamed into place, or left for the user to look
  // into): it is no longer removed. The stream stays as it is.
  void Keep();

  const std::string& Path() const { return path_; }

 private:
  std::FILE* f_ = nullptr;
  std::string path_;
  Leftovers leftovers_ = Leftovers::None;
  bool owned_ = false;
  int cleanupID_ = -1;
};

}  // namespace kestro::platform
