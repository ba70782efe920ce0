// UTF-8 and UTF-16 conversions and system error texts for the Windows side of
// the platform layer. The rest of the program speaks UTF-8 only.
#pragma once
#if defined(_WIN32)

#include <windows.h>

#include <string>
#include <string_view>

namespace kestro::platform::win {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// The system's text for a Win32 error code, without the trailing period and line break.
std::string ErrorText(DWORD code);
// The same for GetLastError().
std::string LastError();
// One argument of a command line, quoted the way the C runtime splits it
// again, so no character in it can start another argument.
std::wstring QuoteArg(std::wstring_view arg);

// Owns one handle; Win32 calls report failure as null or as
// INVALID_HANDLE_VALUE depending on the call, so both mean "none".
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  bool Valid() const { return h && h != INVALID_HANDLE_VALUE; }
  void Close() {
    if (Valid()) CloseHandle(h);
    h = nullptr;
  }
};

}  // namespace kestro::platform::win

#endif
