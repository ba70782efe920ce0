// File checks that read the same on every system, on top of the primitives.
#include <algorithm>

#include "platform/files.hpp"

namespace kestro::platform {

namespace {

std::string LimitText(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1 << 20, kKiB = 1 << 10;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Err TooLarge(const std::string& path, std::uint64_t maxBytes) {
  return model::Errorf("{} is larger than {}", path, LimitText(maxBytes));
}

}  // namespace

Err CheckRegularFile(const std::string& path, std::uint64_t maxBytes) {
  FileInfo info;
  if (StatFile(path, true, info)) return nullptr;
  if (!info.isRegular) return model::Errorf("{} is not a regular file", path);
  if (info.size > maxBytes) return TooLarge(path, maxBytes);
  return nullptr;
}

Err ReadRegularFile(const std::string& path, std::uint64_t maxBytes, std::string& out) {
  out.clear();
  FileInfo info;
  if (Err e = StatFile(path, true, info)) return e;
  if (!info.isRegular) return model::Errorf("{} is not a regular file", path);
  if (info.size > maxBytes) return TooLarge(path, maxBytes);
  File f;
  if (Err e = File::OpenRegular(path, f)) return e;
  // The size was only a hint: the file may grow while it is read.
  char buf[16384];
  while (true) {
    std::size_t got = 0;
    if (Err e = f.Read(buf, sizeof buf, got)) return e;
    if (got == 0) break;
    if (out.size() + got > maxBytes) {
      out.clear();
      return TooLarge(path, maxBytes);
    }
    out.append(buf, got);
  }
  return f.Close();
}

}  // namespace kestro::platform
