#if defined(_WIN32)
#include "platform/executable.hpp"

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "platform/windows_text.hpp"

namespace kestro::platform {

bool IsNativeProgram(std::string_view head) {
  // Every Windows program begins with the "MZ" stub; the processor is named
  // further in, past the first bytes.
  return head.size() >= 2 && head[0] == 'M' && head[1] == 'Z';
}

namespace {

// The program's file as start-up found it: its volume and its number there
// (the file id stays with the file through renames).
std::atomic<std::uint64_t> startVolume{0}, startIndex{0};
std::atomic<bool> noted{false};

bool Identify(const std::string& path, std::uint64_t& volume, std::uint64_t& index, DWORD& error) {
  win::Handle f;
  f.h =
      CreateFileW(win::Wide(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (!f.Valid()) {
    error = GetLastError();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f.h, &info)) {
    error = GetLastError();
    return false;
  }
  volume = info.dwVolumeSerialNumber;
  index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace

void RememberRunningProgram(const std::string& path) {
  std::uint64_t volume = 0, index = 0;
  DWORD error = 0;
  if (!Identify(path, volume, index, error)) return;
  startVolume = volume;
  startIndex = index;
  noted = true;
}

Result<bool> IsRunningProgram(const std::string& path) {
  std::uint64_t volume = 0, index = 0;
  DWORD error = 0;
  if (!Identify(path, volume, index, error)) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    return Fail(model::Errorf("stat {}: {}", path, win::ErrorText(error)));
  }
  if (!noted) return true;
  return volume == startVolume && index == startIndex;
}

}  // namespace kestro::platform
#endif
