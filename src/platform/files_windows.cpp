/*
 * Carries out the same file primitives on Windows, partly with system calls on wide paths and
 * partly with the C library's descriptors. UTF-8 paths are widened on the way in and found names
 * narrowed on the way out. System calls report through GetLastError and the C library through
 * errno, so each failure has to be read from the right one before clean-up changes it. A File owns
 * one C library descriptor from opening until Close, a move or the destructor. Reads and writes
 * share its file position, which the positioned calls have to move.
 */
#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/windows_text.hpp"

namespace kestro::platform {

namespace {

// 100 ns ticks since 1601 to seconds since 1970.
std::int64_t UnixSeconds(FILETIME ft) {
  // The two halves are joined through the union and divided down to seconds: 116444736010000000
  // ticks are 11644473601 s, and less 11644473600 that gives 1.
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  return static_cast<std::int64_t>(v.QuadPart / 10000000ULL) - 11644473600LL;
}

// Gone, or a link that leads nowhere; a loop of links.
bool Missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_CANT_RESOLVE_FILENAME;
}

// Takes a finished text and verdict, because StatFile learns of a missing target from a system
// code and OpenRegular from errno.
Err PathError(const std::string& text, bool missing) {
  Err e = model::New(text);
  if (missing) return std::make_shared<NothingThereError>(text, e);
  return e;
}

FileInfo InfoOf(const BY_HANDLE_FILE_INFORMATION& info, bool followLinks, bool onDisk) {
  FileInfo out;
  bool reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // The three kinds exclude each other and are settled in this order. When links are followed the
  // handle is already on the target, so a reparse attribute does not make it a link.
  out.isSymlink = !followLinks && reparse;
  out.isDir = !out.isSymlink && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.isRegular = !out.isSymlink && !out.isDir && onDisk;
  // The size comes in two 32-bit halves. The high one is widened before the shift, or its bits
  // would be lost: high 1 and low 5 give 4294967301.
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.mtime = UnixSeconds(info.ftLastWriteTime);
  // Windows has a read-only flag, not permission bits: report what a POSIX
  // reader would see.
  bool readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  out.mode = out.isDir ? 0755 : (readOnly ? 0444 : 0644);
  out.dev = info.dwVolumeSerialNumber;
  // Together with the volume number in dev, this index tells whether two paths lead to the same
  // file.
  out.ino = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return out;
}

}  // namespace

Result<FileInfo> StatFile(const std::string& path, bool followLinks) {
  const char* verb = followLinks ? "stat" : "lstat";
  std::wstring w = win::Wide(path);
  // A folder can be opened just with FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT
  // stops at the link instead of its target.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  // Asks for attributes alone and shares all access, so this look does not keep other programs
  // from reading, writing or deleting the file.
  HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    return Fail(PathError(fmt::format("{} {}: {}", verb, path, win::ErrorText(code)), Missing(code)));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  BOOL ok = GetFileInformationByHandle(h, &info);
  // Devices (NUL, CON) and pipes are no files on a disk.
  bool onDisk = GetFileType(h) == FILE_TYPE_DISK;
  std::string e = ok ? std::string() : win::LastError();
  CloseHandle(h);
  if (!ok) return Fail(model::Errorf("{} {}: {}", verb, path, e));
  return InfoOf(info, followLinks, onDisk);
}

Result<std::vector<DirEntry>> ListDirEntries(const std::string& path) {
  std::vector<DirEntry> entries;
  WIN32_FIND_DATAW d;
  // The search already delivers the first entry in d, which is why the loop below tests at its
  // end.
  HANDLE h = FindFirstFileW((win::Wide(path) + L"\\*").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return Fail(model::Errorf("open {}: {}", path, win::LastError()));
  Err err;
  do {
    std::wstring n = d.cFileName;
    // In a do-while loop, continue jumps to the condition, so the next entry is still fetched.
    if (n == L"." || n == L"..") continue;
    // Links and junctions are left to a look of their own.
    // Devices and pipes never stand in a folder: the rest are files.
    DirEntry::Kind kind = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? DirEntry::Kind::Unknown
                          : (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? DirEntry::Kind::Folder
                                                                              : DirEntry::Kind::File;
    entries.push_back({win::Narrow(n), kind});
  } while (FindNextFileW(h, &d));
  // FindNextFileW returns false at the end and on failure alike; the code tells which. It has to
  // be read before FindClose can change it.
  if (DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES)
    err = model::Errorf("readdirent {}: {}", path, win::ErrorText(code));
  FindClose(h);
  if (err) return Fail(err);
  return entries;
}

Err MakeDir(const std::string& path, unsigned perm) {
  std::wstring w = win::Wide(path);
  // No mode bits here: an owner-only mode becomes an access list for the
  // owner, which what is created inside inherits; other modes take the
  // parent folder's access list.
  win::OwnerOnly owner;
  // 0700 & 077 is 0 and takes the owner's list; 0755 & 077 is 055 and takes the parent's.
  if (CreateDirectoryW(w.c_str(), (perm & 077) == 0 ? owner.Attributes() : nullptr)) return nullptr;
  // Kept before the attribute query below, which may set a code of its own.
  DWORD code = GetLastError();
  DWORD attrs = GetFileAttributesW(w.c_str());
  // A folder already there counts as success and keeps the access list it has. The test for
  // INVALID_FILE_ATTRIBUTES comes first because that value has all bits set and would pass for a
  // folder.
  if (code == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return nullptr;
  return model::Errorf("mkdir {}: {}", path, win::ErrorText(code));
}

File::~File() {
  // An error from closing is lost here; a caller that needs it calls Close first.
  if (fd_ >= 0) _close(fd_);
}

File& File::operator=(File&& o) noexcept {
  // Moving a File onto itself must not close its descriptor. The source ends at -1, which leaves
  // one owner.
  if (this != &o) {
    if (fd_ >= 0) _close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Result<File> File::Create(const std::string& path, unsigned perm, bool noFollow) {
  std::wstring w = win::Wide(path);
  if (noFollow) {
    DWORD attrs = GetFileAttributesW(w.c_str());
    // A missing file gives INVALID_FILE_ATTRIBUTES, whose set bits would otherwise look like a
    // link and stop a new file from being created.
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      return Fail(model::Errorf("open {}: the file is a link", path));
  }
  // _O_BINARY keeps the bytes as given; text mode would write "\n" as "\r\n". _O_NOINHERIT keeps
  // the descriptor out of child processes.
  int fd = _wopen(w.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return Fail(model::Errorf("open {}: {}", path, LastErrorText()));
  File out;
  out.fd_ = fd;
  out.path_ = path;
  return out;
}

Result<File> File::CreateNew(const std::string& path, unsigned perm) {
  std::wstring w = win::Wide(path);
  // Of perm just the owner's write bit matters here: 0600 makes a writable file, 0400 a read-only
  // one. This descriptor can write in both cases, and a name already taken is an error.
  int fd = _wopen(w.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  (perm & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
  if (fd < 0) return Fail(model::Errorf("open {}: {}", path, LastErrorText()));
  File out;
  out.fd_ = fd;
  out.path_ = path;
  return out;
}

Err CheckOpens(const std::string& path) {
  // Opening and closing is the whole check: f closes its descriptor on return. Folders, devices
  // and pipes are refused along with what cannot be opened.
  auto f = File::OpenRegular(path);
  return f ? nullptr : f.error();
}

Result<File> File::OpenRegular(const std::string& path, FileInfo* info) {
  std::wstring w = win::Wide(path);
  int fd = _wopen(w.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    // Noted before formatting, which may change errno.
    bool missing = errno == ENOENT;
    return Fail(PathError(fmt::format("open {}: {}", path, LastErrorText()), missing));
  }
  // A device name (NUL, CON, COM1) or a pipe opens too: only a file on a
  // disk is a regular file.
  auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) {
    _close(fd);
    return Fail(model::Errorf("{} is not a regular file", path));
  }
  // Callers that pass null spare this query.
  if (info) {
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!GetFileInformationByHandle(h, &bh)) {
      // The reason is fetched before _close can replace it.
      std::string why = win::LastError();
      _close(fd);
      return Fail(model::Errorf("stat {}: {}", path, why));
    }
    *info = InfoOf(bh, true, true);
  }
  File out;
  out.fd_ = fd;
  out.path_ = path;
  return out;
}

Result<std::size_t> File::Read(void* data, std::size_t n) {
  // _read takes an unsigned count and returns an int, so a request is capped at 1073741824 bytes,
  // which fits both. Asked for 3 GiB, it gives 1 GiB at most, and the caller has to read on.
  int r = _read(fd_, data, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
  if (r < 0) return Fail(model::Errorf("read {}: {}", path_, LastErrorText()));
  return static_cast<std::size_t>(r);
}

Result<std::FILE*> CreateNewStream(const std::string& path) {
  // FILE_SHARE_DELETE: the C library's own fopen shares no deletion, and a
  // file open without it cannot be removed by the clean-up of an interrupt.
  HANDLE h = CreateFileW(win::Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    Err e = model::Errorf("open {}: {}", path, win::ErrorText(code));
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
      return Fail(std::make_shared<NameTakenError>(model::Text(e), e));
    return Fail(e);
  }
  // Ownership moves up step by step: once this succeeds fd owns the handle, and once _fdopen
  // succeeds the stream owns fd. Each failure below therefore closes just the topmost owner.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    // The file was created above; left behind, it would make the next try fail as a name already
    // taken.
    DeleteFileW(win::Wide(path).c_str());
    return Fail(model::Errorf("open {}: {}", path, LastErrorText()));
  }
  std::FILE* out = _fdopen(fd, "wb");
  if (!out) {
    // Saved before _close and the deletion, which may change errno.
    std::string why = LastErrorText();
    _close(fd);
    DeleteFileW(win::Wide(path).c_str());
    return Fail(model::Errorf("open {}: {}", path, why));
  }
  return out;
}

Err RemoveFile(const std::string& path) {
  if (DeleteFileW(win::Wide(path).c_str())) return nullptr;
  DWORD code = GetLastError();
  // Gone already, or its folder is gone: both count as removed.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return nullptr;
  return model::Errorf("remove {}: {}", path, win::ErrorText(code));
}

Err RemoveDir(const std::string& path) {
  if (RemoveDirectoryW(win::Wide(path).c_str())) return nullptr;
  DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return nullptr;
  return model::Errorf("remove {}: {}", path, win::ErrorText(code));
}

Result<bool> RenameIfPresent(const std::string& src, const std::string& dst) {
  // Without MOVEFILE_REPLACE_EXISTING, a dst that exists would make the call fail.
  if (MoveFileExW(win::Wide(src).c_str(), win::Wide(dst).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  DWORD code = GetLastError();
  // A missing folder on the way has a code of its own, ERROR_PATH_NOT_FOUND, and stays an error.
  if (code == ERROR_FILE_NOT_FOUND) return false;
  return Fail(model::Errorf("rename {} {}: {}", src, dst, win::ErrorText(code)));
}

PathLimits MaxPathLengths() {
  // The program's manifest declares it long-path aware; the system then
  // lifts MAX_PATH where its policy allows long paths (Windows 10 1607 and
  // later ask RtlAreLongPathsEnabled).
  using Query = BOOLEAN(WINAPI*)();
  // Asked once, on the first call, and kept for the life of the process; the language makes this
  // start-up safe between threads.
  static const bool longPaths = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto query = ntdll
                     ? reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlAreLongPathsEnabled")))
                     : nullptr;
    // Systems without the function leave query null, which counts as no long paths.
    return query && query();
  }();
  // MAX_PATH is 260 with the terminating NUL, so 259 units remain for the path.
  return {longPaths ? std::size_t{32766} : std::size_t{MAX_PATH - 1}, 255, "UTF-16 code units"};
}

// Widened first, since the limits count UTF-16 units: "é" is 2 bytes but 1 unit, and a character
// beyond U+FFFF is 4 bytes and 2 units.
std::size_t PathLength(std::string_view utf8) { return win::Wide(utf8).size(); }

Err File::WriteAll(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // The cap keeps the count within _write's unsigned argument and int result; the loop sends the
    // rest, so 3 GiB take at least three turns.
    int w = _write(fd_, p, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
    if (w < 0) return model::Errorf("write {}: {}", path_, LastErrorText());
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return nullptr;
}

// The handle is used by one thread at a time, so a seek then a write stands
// in for pwrite.
Err File::WriteAt(const void* data, std::size_t n, std::uint64_t offset) {
  // The position is not put back: a later Read or WriteAll goes on after the bytes written here.
  if (_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0)
    return model::Errorf("write {}: {}", path_, LastErrorText());
  return WriteAll(data, n);
}

Result<std::size_t> File::ReadAt(void* data, std::size_t n, std::uint64_t offset) {
  // The C library has no pread: the position Read goes on from is put back.
  __int64 at = _telli64(fd_);
  // The old position must be known before the seek; if it cannot be told, nothing is moved.
  if (at < 0 || _lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0)
    return Fail(model::Errorf("read {}: {}", path_, LastErrorText()));
  int r = _read(fd_, data, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
  // The read's reason is taken before the seek back, which may overwrite errno.
  std::string why = r < 0 ? LastErrorText() : std::string();
  // A failed return spoils the call even when the bytes were read, because the next Read would
  // start at the wrong place. After a failed read, the read's own reason is kept.
  if (_lseeki64(fd_, at, SEEK_SET) < 0 && r >= 0) why = LastErrorText();
  if (!why.empty()) return Fail(model::Errorf("read {}: {}", path_, why));
  return static_cast<std::size_t>(r);
}

Err File::Truncate(std::uint64_t size) {
  // A larger size fills the added part with zero bytes.
  if (_chsize_s(fd_, static_cast<__int64>(size)) != 0) return model::Errorf("truncate {}: {}", path_, LastErrorText());
  return nullptr;
}

Err File::Close() {
  if (fd_ < 0) return nullptr;
  int rc = _close(fd_);
  // Cleared whatever _close returned, so the destructor does not close the number again and a
  // second Close returns without an error.
  fd_ = -1;
  if (rc != 0) return model::Errorf("close {}: {}", path_, LastErrorText());
  return nullptr;
}

}  // namespace kestro::platform
#endif
