// UTF-8 and UTF-16 conversions and system error texts for the Windows side of
// the platform layer. The rest of the program speaks UTF-8 only.
#pragma once
#if defined(_WIN32)

#include <windows.h>
#include <sddl.h>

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

// A security descriptor that lets only the current user (and nobody through
// inheritance) reach a file or folder: the Windows form of modes 0600 and 0700.
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD len = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    std::string buf(len, '\0');
    if (len > 0 && GetTokenInformation(token, TokenUser, buf.data(), len, &len)) {
      auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
      wchar_t* sid = nullptr;
      if (ConvertSidToStringSidW(user->User.Sid, &sid)) {
        std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
        LocalFree(sid);
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr);
      }
    }
    CloseHandle(token);
  }
  ~OwnerOnly() {
    if (sd_) LocalFree(sd_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  SECURITY_ATTRIBUTES* Attributes() {
    if (!sd_) return nullptr;
    sa_ = {sizeof(sa_), sd_, FALSE};
    return &sa_;
  }
  // The access list alone, for narrowing an existing file; null when unknown.
  PACL Dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!sd_ || !GetSecurityDescriptorDacl(sd_, &present, &dacl, &defaulted) || !present) return nullptr;
    return dacl;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

}  // namespace kestro::platform::win

#endif
