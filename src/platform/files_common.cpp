// File checks that read the same on every system, on top of the primitives.
#include <algorithm>

#include "platform/files.hpp"

namespace kestro::platform {

namespace {

// The largest unit that divides the limit evenly is used, so the text stays exact: 16777216 gives
// "16 MiB", 2048 gives "2 KiB" and 1536 gives "1536 bytes". Zero fails both size tests and gives
// "0 bytes".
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

Result<std::vector<std::string>> ListDir(const std::string& path) {
  auto entries = ListDirEntries(path);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  return names;
}

Err CheckRegularFile(const std::string& path, std::uint64_t maxBytes) {
  auto stat = StatFile(path, true);
  // A path that cannot be looked at passes this check; ReadRegularFile reports the same failure as
  // an error.
  if (!stat) return nullptr;
  const FileInfo& info = *stat;
  if (!info.isRegular) return model::Errorf("{} is not a regular file", path);
  if (info.size > maxBytes) return TooLarge(path, maxBytes);
  return nullptr;
}

Result<std::string> ReadRegularFile(const std::string& path, std::uint64_t maxBytes) {
  auto info = StatFile(path, true);
  if (!info) return Fail(info.error());
  if (!info->isRegular) return Fail(model::Errorf("{} is not a regular file", path));
  // This early refusal spares opening and reading a file already known to be too large.
  if (info->size > maxBytes) return Fail(TooLarge(path, maxBytes));
  auto f = File::OpenRegular(path);
  if (!f) return Fail(f.error());
  // The size was only a hint: the file may grow while it is read.
  std::string out;
  char buf[16384];
  while (true) {
    auto got = f->Read(buf, sizeof buf);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    // Tested before the append, so out stays within the limit. With a limit of 20000, reads of
    // 16384 and 3617 bytes make 20001 and fail; exactly 20000 passes.
    if (out.size() + *got > maxBytes) return Fail(TooLarge(path, maxBytes));
    out.append(buf, *got);
  }
  // Closed by hand because the destructor would drop an error from closing.
  if (Err e = f->Close()) return Fail(e);
  return out;
}

}  // namespace kestro::platform
