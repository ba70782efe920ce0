#if defined(_WIN32)
// The Windows side of the platform layer: wide-character system calls behind
// the same UTF-8 interface as the POSIX side.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/windows_text.hpp"

// <windows.h> maps ReplaceFile to ReplaceFileW; ours is the platform function.
#undef ReplaceFile

namespace kestro::platform {

namespace fs = std::filesystem;

namespace win {

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    text = Narrow(std::wstring_view(buf, n));
    LocalFree(buf);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) return "Windows error " + std::to_string(code);
  // Written like every other system error of the program: "access is denied".
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string LastError() { return ErrorText(GetLastError()); }

std::wstring QuoteArg(std::wstring_view arg) {
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      out.append(slashes + 1, L'\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, L'\\');
  out += L'"';
  return out;
}

}  // namespace win

namespace {

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(GetCurrentProcessId()));
  return fmt::format("{:016x}", rng());
}

// Copies of the program that an update moved aside; the running one cannot be
// deleted, so a later run removes them.
constexpr const char* kOldCopyMark = ".old-";

using win::Handle;
using win::OwnerOnly;

Err WriteAllHandle(HANDLE h, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + off, chunk, &wrote, nullptr))
      return model::Errorf("write {}: {}", path, win::LastError());
    off += wrote;
  }
  return nullptr;
}

struct tm LocalNow(std::chrono::nanoseconds* sinceSecond, long* offset) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  if (sinceSecond) *sinceSecond = now - secs;
  __time64_t t = std::chrono::system_clock::to_time_t(secs);
  struct tm tm {};
  _localtime64_s(&tm, &t);
  struct tm copy = tm;
  // The local time read as UTC, less the real time: the zone's offset now.
  *offset = static_cast<long>(_mkgmtime64(&copy) - t);
  return tm;
}

}  // namespace

std::optional<std::tm> LocalTime(std::time_t t) {
  std::tm tm{};
  __time64_t t64 = t;
  if (_localtime64_s(&tm, &t64) != 0) return std::nullopt;
  return tm;
}

namespace {

std::string ZoneOffset(long off, bool zForUTC, bool colon) {
  if (off == 0 && zForUTC) return "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  if (colon) return fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  return fmt::format("{}{:02d}{:02d}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

namespace {

// Tries for an exclusive lock of the whole file until the deadline, with
// short pauses. ERROR_LOCK_VIOLATION is the one answer worth waiting on.
enum class Locked { Yes, Busy, Unsupported };
Locked LockFor(HANDLE h, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    OVERLAPPED ov{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov))
      return Locked::Yes;
    if (GetLastError() != ERROR_LOCK_VIOLATION) return Locked::Unsupported;
    if (std::chrono::steady_clock::now() >= deadline) return Locked::Busy;
    Sleep(static_cast<DWORD>(pause.count()));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void Unlock(HANDLE h) {
  OVERLAPPED ov{};
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
}

// How long a log record waits for another writer before it goes ahead alone.
constexpr std::chrono::milliseconds kAppendTurnWait{2000};

}  // namespace

Err AppendWhole(const std::string& path, std::string_view data, unsigned mode) {
  return AppendWholeFrom(
      path, [data](const AppendPiece& put) { put(data); }, mode);
}

Err AppendWholeFrom(const std::string& path, const std::function<void(const AppendPiece&)>& write, unsigned mode) {
  const bool ownerOnly = (mode & 077) == 0;
  OwnerOnly owner;
  std::wstring w = win::Wide(path);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // WRITE_DAC to narrow a file that an earlier version left readable by
  // others; a file of another owner is still appended to without it.
  Handle f;
  f.h = CreateFileW(w.c_str(), GENERIC_WRITE | (ownerOnly ? WRITE_DAC : 0), share,
                    ownerOnly ? owner.Attributes() : nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  bool canNarrow = ownerOnly;
  if (!f.Valid() && ownerOnly && GetLastError() == ERROR_ACCESS_DENIED) {
    canNarrow = false;
    f.h = CreateFileW(w.c_str(), GENERIC_WRITE, share, owner.Attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (!f.Valid()) return model::Errorf("open {}: {}", path, win::LastError());
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  if (canNarrow && existed) {
    if (PACL dacl = owner.Dacl())
      SetSecurityInfo(f.h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, dacl, nullptr);
  }
  // Writers take turns, so the end found below is where this record starts
  // and cutting back to it removes only this record.
  bool locked = LockFor(f.h, kAppendTurnWait) == Locked::Yes;
  LARGE_INTEGER start{}, zero{};
  if (!SetFilePointerEx(f.h, zero, &start, FILE_END)) {
    std::string e = win::LastError();
    if (locked) Unlock(f.h);
    return model::Errorf("write {}: {}", path, e);
  }
  size_t off = 0;
  Err err;
  write([&](std::string_view data) {
    for (size_t done = 0; !err && done < data.size();) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
      DWORD wrote = 0;
      if (!WriteFile(f.h, data.data() + done, chunk, &wrote, nullptr)) {
        err = model::Errorf("write {}: {}", path, win::LastError());
        break;
      }
      if (wrote == 0) {
        err = model::Errorf("write {}: {}", path, win::ErrorText(ERROR_DISK_FULL));
        break;
      }
      done += wrote;
      off += wrote;
    }
    return !err;
  });
  if (err && off > 0) {
    // Part of the record is in the file: cut it off again, unless another
    // writer that did not wait its turn has appended since.
    LARGE_INTEGER size{};
    if (GetFileSizeEx(f.h, &size) && size.QuadPart == start.QuadPart + static_cast<LONGLONG>(off) &&
        SetFilePointerEx(f.h, start, nullptr, FILE_BEGIN))
      SetEndOfFile(f.h);
  }
  if (locked) Unlock(f.h);
  return err;
}

std::string NowRFC3339() {
  long off = 0;
  struct tm tm = LocalNow(nullptr, &off);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ZoneOffset(off, true, true));
}

std::string NowForFileName() {
  long off = 0;
  struct tm tm = LocalNow(nullptr, &off);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}.{:02d}.{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string NowFullText() {
  long off = 0;
  std::chrono::nanoseconds ns{};
  struct tm tm = LocalNow(&ns, &off);
  // Windows has no short zone names; the offset stands in for one.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:09d} {} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns.count(), ZoneOffset(off, false, true),
                     ZoneOffset(off, false, false));
}

Result<std::string> HomeDir() {
  if (const wchar_t* h = _wgetenv(L"USERPROFILE"); h && *h) return win::Narrow(h);
  wchar_t* path = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path && *path) {
    std::string out = win::Narrow(path);
    CoTaskMemFree(path);
    return out;
  }
  if (path) CoTaskMemFree(path);
  return Fail(model::New("%userprofile% is not defined"));
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(model::Errorf("cannot determine the program's path: {}", win::LastError()));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return win::Narrow(buf);
}

bool IsTerminal(int fd) {
  // A console, not merely a character device: NUL is one too.
  intptr_t h = _get_osfhandle(fd);
  if (h == -1) return false;
  DWORD mode = 0;
  return GetConsoleMode(reinterpret_cast<HANDLE>(h), &mode) != 0;
}

int TerminalColumns(int fd) {
  intptr_t h = _get_osfhandle(fd);
  if (h == -1) return 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(h), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// The console does not write "^C" into the program's output.
bool TerminalEchoesControlKeys(int) { return false; }

Err OpenBrowser(const std::string& url) {
  if (const wchar_t* b = _wgetenv(L"BROWSER"); b && *b) {
    // The address is one argument of the named program, quoted so that no
    // character in it can add another.
    std::wstring cmd = win::QuoteArg(b) + L" " + win::QuoteArg(win::Wide(url));
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      return model::Errorf("exec: \"{}\": {}", win::Narrow(b), win::LastError());
    CloseHandle(pi.hThread);
    // An opener that ends with a status other than 0 opened nothing; one
    // still running after a while is the browser itself.
    Err e;
    if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(kOpenerWait.count() * 1000)) == WAIT_OBJECT_0) {
      DWORD code = 0;
      if (GetExitCodeProcess(pi.hProcess, &code) && code != 0)
        e = model::Errorf("{}: exit status {}", win::Narrow(b), static_cast<unsigned long>(code));
    }
    CloseHandle(pi.hProcess);
    return e;
  }
  // The shell's handler for web addresses; anything else (a file path, say)
  // would be opened or even run by ShellExecute, so it is refused.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
    return model::Errorf("refusing to open \"{}\": not a web address", url);
  auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", win::Wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return model::Errorf("open {}: {}", url, win::ErrorText(static_cast<DWORD>(rc)));
  return nullptr;
}

Result<std::string> ResolveLinks(const std::string& path) {
  std::wstring w = win::Wide(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
  // Opening follows every link; the system then names the file it reached.
  Handle f;
  f.h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (!f.Valid()) {
    if (GetLastError() == ERROR_CANT_RESOLVE_FILENAME)
      return Fail(model::Errorf("open {}: {}", path, win::LastError()));
    return path;  // a link to nothing yet: written as it stands
  }
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetFinalPathNameByHandleW(f.h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return Fail(model::Errorf("open {}: {}", path, win::LastError()));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  // \\?\C:\x -> C:\x, \\?\UNC\server\share -> \\server\share
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    buf = L"\\\\" + buf.substr(8);
  } else if (buf.rfind(L"\\\\?\\", 0) == 0) {
    buf = buf.substr(4);
  }
  return win::Narrow(buf);
}

Result<std::string> ReadFileCapped(const std::string& path, std::size_t maxBytes) {
  std::wstring w = win::Wide(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return Fail(model::Errorf("read {}: {}", path, ErrnoText(EISDIR)));
  Handle f;
  f.h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!f.Valid()) return Fail(model::Errorf("open {}: {}", path, win::LastError()));
  std::string text;
  char chunk[64 << 10];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(f.h, chunk, sizeof chunk, &got, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) break;  // a pipe's writer has finished
      return Fail(model::Errorf("read {}: {}", path, win::LastError()));
    }
    if (got == 0) break;
    if (text.size() + got > maxBytes)
      return Fail(model::Errorf("read {}: the file is larger than {}", path, SizeLimitText(maxBytes)));
    text.append(chunk, got);
  }
  return text;
}

Err RenameNoReplace(const std::string& src, const std::string& dst) {
  // Without MOVEFILE_REPLACE_EXISTING an existing name is never replaced.
  if (MoveFileExW(win::Wide(src).c_str(), win::Wide(dst).c_str(), MOVEFILE_WRITE_THROUGH)) return nullptr;
  DWORD code = GetLastError();
  std::string text = fmt::format("rename {} {}: {}", src, dst, win::ErrorText(code));
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return std::make_shared<NameTakenError>(text, nullptr);
  return model::New(text);
}

Err LinkNoReplace(const std::string& existing, const std::string& link) {
  if (CreateHardLinkW(win::Wide(link).c_str(), win::Wide(existing).c_str(), nullptr)) return nullptr;
  DWORD code = GetLastError();
  std::string text = fmt::format("link {} {}: {}", existing, link, win::ErrorText(code));
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return std::make_shared<NameTakenError>(text, nullptr);
  return model::New(text);
}

FolderLock::~FolderLock() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing lets go of the lock
}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = o.handle_;
    o.handle_ = kNone;
  }
  return *this;
}

namespace {

// A lock held on a hidden file that stands in for what is locked. It is
// deleted once its last user closes it, also when a process dies holding it
// (the system closes the handle, which releases the lock too), so none goes
// stale. While it is being deleted it cannot be opened: try again.
Result<FolderLock> LockThrough(const std::wstring& lockPath, const std::string& what, std::chrono::milliseconds wait,
                               std::intptr_t& handle) {
  FolderLock out;
  auto deadline = std::chrono::steady_clock::now() + wait;
  Handle f;
  while (true) {
    f.h = CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (f.Valid()) break;
    if (GetLastError() != ERROR_ACCESS_DENIED || std::chrono::steady_clock::now() >= deadline) return out;
    Sleep(5);
  }
  auto left =
      std::max(std::chrono::milliseconds(0),
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  switch (LockFor(f.h, left)) {
    case Locked::Yes:
      handle = reinterpret_cast<std::intptr_t>(f.h);
      f.h = nullptr;
      return out;
    case Locked::Unsupported:
      return out;
    case Locked::Busy:
      break;
  }
  return Fail(model::Errorf("lock {}: held by another process for more than {}", what, WaitText(wait)));
}

}  // namespace

Result<FolderLock> LockFolder(const std::string& dir, std::chrono::milliseconds wait) {
  // A folder cannot be locked here: a hidden file in it stands in.
  std::intptr_t handle = FolderLock::kNone;
  auto got = LockThrough(win::Wide(dir) + L"\\.lock", dir, wait, handle);
  if (got) got->handle_ = handle;
  return got;
}

Result<FolderLock> LockFile(const std::string& path, std::chrono::milliseconds wait) {
  // Locking the file itself would keep others from reading it.
  std::intptr_t handle = FolderLock::kNone;
  auto got = LockThrough(win::Wide(path) + L".lock", path, wait, handle);
  if (got) got->handle_ = handle;
  return got;
}

// How long a replace waits out another process that holds the file open.
constexpr std::chrono::milliseconds kReplaceRetry{2000};

Err WriteFileAtomic(const std::string& linkPath, std::string_view data, unsigned mode, bool mustNotExist, FileMode) {
  // A link stays a link: the file it leads to is the one replaced. Windows
  // has no umask; an owner-only mode becomes an access list for the owner.
  auto resolved = ResolveLinks(linkPath);
  if (!resolved) return resolved.error();
  const std::string& path = *resolved;
  fs::path target = fs::u8path(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::wstring tmp = (dir / (L"." + target.filename().wstring() + L".tmp-" + win::Wide(RandomSuffix()))).wstring();
  OwnerOnly owner;
  {
    Handle f;
    f.h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, (mode & 077) == 0 ? owner.Attributes() : nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!f.Valid()) return model::Errorf("open {}: {}", path, win::LastError());
    Err e = WriteAllHandle(f.h, data, path);
    if (!e && !FlushFileBuffers(f.h)) e = model::Errorf("sync {}: {}", path, win::LastError());
    if (e) {
      f.Close();
      DeleteFileW(tmp.c_str());
      return e;
    }
  }
  DWORD flags = MOVEFILE_WRITE_THROUGH | (mustNotExist ? 0 : MOVEFILE_REPLACE_EXISTING);
  // Windows refuses to replace a file that another process has open, and
  // another kestro reads the settings at its start without their lock. Such
  // a read lasts milliseconds, so the replace is tried again for a while
  // before the refusal counts.
  const auto deadline = std::chrono::steady_clock::now() + kReplaceRetry;
  while (!MoveFileExW(tmp.c_str(), target.wstring().c_str(), flags)) {
    DWORD code = GetLastError();
    bool busy = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
    if (!mustNotExist && busy && std::chrono::steady_clock::now() < deadline) {
      Sleep(10);
      continue;
    }
    DeleteFileW(tmp.c_str());
    return model::Errorf("{} {}: {}", mustNotExist ? "open" : "rename", path, win::ErrorText(code));
  }
  return nullptr;
}

Err SyncFile(const std::string& path) {
  Handle f;
  f.h = CreateFileW(win::Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!f.Valid()) return model::Errorf("open {}: {}", path, win::LastError());
  if (!FlushFileBuffers(f.h)) return model::Errorf("sync {}: {}", path, win::LastError());
  return nullptr;
}

Err ReplaceFile(const std::string& src, const std::string& dst) {
  std::wstring s = win::Wide(src), d = win::Wide(dst);
  if (MoveFileExW(s.c_str(), d.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return nullptr;
  DWORD code = GetLastError();
  if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)
    return model::Errorf("rename {} {}: {}", src, dst, win::ErrorText(code));
  // A running program cannot be overwritten or deleted, but it can be
  // renamed: move it aside, put the new one in its place, and leave the old
  // copy for a later run to delete.
  std::wstring aside = d + win::Wide(kOldCopyMark) + win::Wide(RandomSuffix());
  if (!MoveFileExW(d.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH))
    return model::Errorf("rename {} {}: {}", src, dst, win::ErrorText(code));
  if (!MoveFileExW(s.c_str(), d.c_str(), MOVEFILE_WRITE_THROUGH)) {
    std::string e = win::LastError();
    MoveFileExW(aside.c_str(), d.c_str(), MOVEFILE_WRITE_THROUGH);
    return model::Errorf("rename {} {}: {}", src, dst, e);
  }
  return nullptr;
}

namespace {
std::function<void(bool)>* ctrlHandler = nullptr;
std::atomic<bool> ctrlSeen{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (!ctrlSeen.exchange(true) && ctrlHandler) (*ctrlHandler)(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT);
      // The main thread ends the process; for a closing console Windows ends
      // it once this returns, so wait here for the main thread to do so.
      if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

void HandleTerminationSignals(std::function<void(bool fromKeyboard)> onSignal) {
  // Windows runs the handler on a thread of its own already.
  ctrlHandler = new std::function<void(bool)>(std::move(onSignal));
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void TuneAllocator() {}

void ReturnFreeMemory() {}

unsigned AvailableCpus() {
  // The processors of the process's group that its affinity allows (start /affinity, a job's
  // limits); a process whose threads span groups gets no mask and counts the machine's.
  DWORD_PTR process = 0, system = 0;
  unsigned n = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    for (; process != 0; process &= process - 1) ++n;
  }
  if (n == 0) n = std::thread::hardware_concurrency();
  return n == 0 ? 1u : n;
}

void StartUp() {
  // Output bytes as written: "\n" stays "\n" in pipes and files, as on the
  // other platforms (the console starts a new line for it all the same).
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // UTF-8 glyphs (the logo, the spinner) and escape sequences for colour.
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode))
      SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT);
  }
  // The C library writes to a console unbuffered, one byte per write, and a
  // console that decodes each write from UTF-8 on its own then shows the three
  // bytes of "\u2713" as three broken glyphs (wine's does; older Windows
  // consoles too). With a buffer every text reaches the console whole: each
  // writer flushes when it is done.
  for (FILE* stream : {stdout, stderr})
    if (IsTerminal(_fileno(stream))) std::setvbuf(stream, nullptr, _IOFBF, 1 << 16);
  // Remove the copies that earlier updates moved aside. The system lists only
  // the names that match, so a crowded program folder costs no more.
  auto self = ExecutablePath();
  if (!self) return;
  // Which file runs, for an update to tell whether it was replaced since.
  RememberRunningProgram(*self);
  std::wstring exe = win::Wide(*self);
  size_t sep = exe.find_last_of(L"\\/");
  std::wstring dir = sep == std::wstring::npos ? L"" : exe.substr(0, sep + 1);
  WIN32_FIND_DATAW d;
  HANDLE found = FindFirstFileW((exe + win::Wide(kOldCopyMark) + L"*").c_str(), &d);
  if (found == INVALID_HANDLE_VALUE) return;
  do {
    DeleteFileW((dir + d.cFileName).c_str());
  } while (FindNextFileW(found, &d));
  FindClose(found);
}

Err NarrowToOwner(const std::string& path) {
  OwnerOnly owner;
  PACL mine = owner.Dacl();
  ACCESS_ALLOWED_ACE* myAce = nullptr;
  if (!mine || !GetAce(mine, 0, reinterpret_cast<void**>(&myAce)))
    return model::Errorf("chmod {}: cannot tell the current user", path);
  PSID me = &myAce->SidStart;
  std::wstring w = win::Wide(path);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (DWORD code = GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                         nullptr, &sd);
      code != ERROR_SUCCESS)
    return model::Errorf("stat {}: {}", path, win::ErrorText(code));
  // No access list at all lets everyone in; otherwise any entry that
  // allows another user or a group of users, or that is not a plain allow
  // or deny, does. The system and the administrators, who reach every
  // file anyway (and are in every profile folder's list), do not count.
  bool others = dacl == nullptr;
  for (DWORD i = 0; dacl && !others && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
      others = true;
    } else if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      others = !EqualSid(sid, me) && !IsWellKnownSid(sid, WinLocalSystemSid) &&
               !IsWellKnownSid(sid, WinBuiltinAdministratorsSid) && !IsWellKnownSid(sid, WinCreatorOwnerSid);
    } else if (ace->AceType != ACCESS_DENIED_ACE_TYPE) {
      others = true;
    }
  }
  LocalFree(sd);
  if (!others) return nullptr;
  if (DWORD code = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, mine, nullptr);
      code != ERROR_SUCCESS)
    return model::Errorf("chmod {}: {}", path, win::ErrorText(code));
  return nullptr;
}

bool NativeTrustStore() { return true; }

}  // namespace kestro::platform
#endif
