/*
 * Carries out the file primitives with POSIX calls and turns a failing errno into an error that
 * names the action, the path and the reason. StatFile and File::OpenRegular also mark a missing
 * target with its own error type, so a caller can tell it from other failures. A File owns one
 * descriptor: its opening functions fill it, a move hands it on, and Close or the destructor gives
 * it up. Since errno is shared by these calls, it has to be read or saved before another call can
 * change it.
 */
#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace kestro::platform {

namespace {

// ENOENT: gone, or a link that leads nowhere; ELOOP: a loop of links.
Err PathError(const char* verb, const std::string& path) {
  // Saved first, because building the text below may change errno before the test for a missing
  // target.
  int code = errno;
  Err e = model::Errorf("{} {}: {}", verb, path, LastErrorText());
  if (code == ENOENT || code == ELOOP) return std::make_shared<NothingThereError>(model::Text(e), e);
  return e;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo out;
  out.isDir = S_ISDIR(st.st_mode);
  out.isRegular = S_ISREG(st.st_mode);
  out.isSymlink = S_ISLNK(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime = static_cast<std::int64_t>(st.st_mtime);
  // Keeps the permission, set-user-ID, set-group-ID and sticky bits and drops the file type, which
  // the flags above already tell.
  out.mode = st.st_mode & 07777;
  out.dev = static_cast<std::uint64_t>(st.st_dev);
  out.ino = static_cast<std::uint64_t>(st.st_ino);
  return out;
}

}  // namespace

Result<FileInfo> StatFile(const std::string& path, bool followLinks) {
  struct stat st {};
  // stat describes what a link leads to, lstat the link itself; so isSymlink can be true just for
  // the second.
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Fail(PathError(followLinks ? "stat" : "lstat", path));
  return InfoOf(st);
}

Result<std::vector<DirEntry>> ListDirEntries(const std::string& path) {
  std::vector<DirEntry> entries;
  DIR* d = ::opendir(path.c_str());
  if (!d) return Fail(model::Errorf("open {}: {}", path, LastErrorText()));
  // readdir returns null both at the end and on failure. A zero errno beforehand is what tells the
  // two apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") {
      // Unknown remains when the system has no d_type or the file system does not fill it in; the
      // kind then takes a StatFile to learn.
      DirEntry::Kind kind = DirEntry::Kind::Unknown;
#if defined(DT_DIR)
      switch (e->d_type) {
        case DT_DIR:
          kind = DirEntry::Kind::Folder;
          break;
        case DT_REG:
          kind = DirEntry::Kind::File;
          break;
        case DT_LNK:
          kind = DirEntry::Kind::Link;
          break;
        case DT_UNKNOWN:
          break;
        default:
          kind = DirEntry::Kind::Other;
      }
#endif
      entries.push_back({std::move(n), kind});
    }
    // Cleared again for the next readdir, since storing the name may have left a value in errno.
    errno = 0;
  }
  Err err;
  // The text is built before closedir, which may change errno. Names gathered before a failure are
  // dropped with it, so a partial list is not returned.
  if (errno != 0) err = model::Errorf("readdirent {}: {}", path, LastErrorText());
  ::closedir(d);
  if (err) return Fail(err);
  return entries;
}

Err MakeDir(const std::string& path, unsigned perm) {
  // The process's umask still narrows these bits.
  if (::mkdir(path.c_str(), perm & 07777) == 0) return nullptr;
  int saved = errno;
  struct stat st {};
  // A folder that is already there counts as success, also one reached through a link, since stat
  // follows it. A file of that name stays an error.
  if (saved == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
  // The stat above may have changed errno; the message has to give mkdir's reason.
  errno = saved;
  return model::Errorf("mkdir {}: {}", path, LastErrorText());
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& o) noexcept {
  // Without this test, moving a File onto itself would close its descriptor. Otherwise the old
  // descriptor is closed first and the source is set to -1, so two objects do not close the same
  // one.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Result<File> File::Create(const std::string& path, unsigned perm, bool noFollow) {
  int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  // This refuses a link as the last part of the path; links among its parent folders are still
  // followed.
  if (noFollow) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags, perm & 07777);
  if (fd < 0) return Fail(model::Errorf("open {}: {}", path, LastErrorText()));
  File out;
  out.fd_ = fd;
  out.path_ = path;
  return out;
}

Result<File> File::CreateNew(const std::string& path, unsigned perm) {
  // O_EXCL makes the test for an existing name and the creation one step, so an existing file is
  // not cut short.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm & 07777);
  if (fd < 0) return Fail(model::Errorf("open {}: {}", path, LastErrorText()));
  File out;
  out.fd_ = fd;
  out.path_ = path;
  return out;
}

Err CheckOpens(const std::string& path) {
  // O_NONBLOCK keeps a pipe without a writer from holding up the check, and O_NOCTTY keeps a
  // terminal from becoming the process's controlling one. The kind is not tested, so a folder that
  // may be read passes.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return model::Errorf("open {}: {}", path, LastErrorText());
  ::close(fd);
  return nullptr;
}

Result<File> File::OpenRegular(const std::string& path, FileInfo* info) {
  // Without O_NONBLOCK, opening a pipe waits for a writer. On a regular
  // file the flag changes nothing (reads of its data never wait for it),
  // so it stays: two system calls fewer for each file of an archive.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path));
  struct stat st {};
  // The open descriptor is examined, not the path, so the verdict holds for what will be read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(model::Errorf("{} is not a regular file", path));
  }
  if (info) *info = InfoOf(st);
  File out;
  out.fd_ = fd;
  out.path_ = path;
  return out;
}

Result<std::size_t> File::Read(void* data, std::size_t n) {
  // The loop repeats just a call that a signal interrupted. A successful read may give fewer than
  // n bytes, and 0 means the end of the file.
  while (true) {
    ssize_t r = ::read(fd_, data, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(model::Errorf("read {}: {}", path_, LastErrorText()));
    }
    return static_cast<std::size_t>(r);
  }
}

Result<std::FILE*> CreateNewStream(const std::string& path) {
  // "x": never open a file that already exists (no following a planted link).
  std::FILE* out = std::fopen(path.c_str(), "wbx");
  if (out) return out;
  // Noted before the text is built, which may change errno.
  bool existed = errno == EEXIST;
  Err e = model::Errorf("open {}: {}", path, LastErrorText());
  if (existed) return Fail(std::make_shared<NameTakenError>(model::Text(e), e));
  return Fail(e);
}

Err RemoveFile(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return nullptr;
  return model::Errorf("remove {}: {}", path, LastErrorText());
}

Err RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return nullptr;
  return model::Errorf("remove {}: {}", path, LastErrorText());
}

Result<bool> RenameIfPresent(const std::string& src, const std::string& dst) {
  // An existing dst file is replaced.
  if (::rename(src.c_str(), dst.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(model::Errorf("rename {} {}: {}", src, dst, LastErrorText()));
}

PathLimits MaxPathLengths() {
  // PATH_MAX counts the terminating NUL.
  return {PATH_MAX - 1, NAME_MAX, "bytes"};
}

// Counts bytes, the unit MaxPathLengths names, so the two can be compared directly.
std::size_t PathLength(std::string_view utf8) { return utf8.size(); }

Err File::WriteAll(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return model::Errorf("write {}: {}", path_, LastErrorText());
    }
    // One write may take just a part: of 10 bytes it may take 4, and the next turn sends the other
    // 6.
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return nullptr;
}

Err File::WriteAt(const void* data, std::size_t n, std::uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // pwrite leaves the position of Read and WriteAll alone, so the offset is carried forward by
    // hand: 10 bytes at 100, of which 4 are taken, go on with 6 at 104.
    ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return model::Errorf("write {}: {}", path_, LastErrorText());
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return nullptr;
}

Result<std::size_t> File::ReadAt(void* data, std::size_t n, std::uint64_t offset) {
  while (true) {
    // Reads once without moving the file position, so the result may be short, and 0 at or past
    // the end.
    ssize_t r = ::pread(fd_, data, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(model::Errorf("read {}: {}", path_, LastErrorText()));
    }
    return static_cast<std::size_t>(r);
  }
}

Err File::Truncate(std::uint64_t size) {
  // A size beyond the present end lengthens the file with zero bytes.
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return model::Errorf("truncate {}: {}", path_, LastErrorText());
  return nullptr;
}

Err File::Close() {
  if (fd_ < 0) return nullptr;
  int rc = ::close(fd_);
  // Cleared even when closing failed: the number may soon belong to another file, which a second
  // close from the destructor would hit.
  fd_ = -1;
  if (rc != 0) return model::Errorf("close {}: {}", path_, LastErrorText());
  return nullptr;
}

}  // namespace kestro::platform
#endif
