#include "platform/temp_file.hpp"

#include <atomic>
#include <filesystem>
#include <memory>

#include "platform/cleanup.hpp"
#include "platform/files.hpp"
#include "platform/fs_path.hpp"
#include "platform/platform.hpp"

namespace kestro::platform {

namespace fs = std::filesystem;

namespace {

void Remove(const std::string& path, TemporaryFile::Leftovers leftovers) {
  std::error_code ec;
  fs::path p = FsPath(path);
  fs::remove(p, ec);
  if (leftovers != TemporaryFile::Leftovers::Beside) return;
  // Native names: a name the narrow code page cannot spell (Windows) must not
  // throw in a clean-up.
  fs::path::string_type prefix = p.filename().native() + fs::path::value_type('.');
  fs::directory_iterator it(p.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fs::path::string_type name = it->path().filename().native();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      std::error_code ec2;
      fs::remove(it->path(), ec2);
    }
  }
}

}  // namespace

TemporaryFile::~TemporaryFile() {
  if (f_) std::fclose(f_);
  if (!owned_) return;
  Remove(path_, leftovers_);
  RemoveCleanup(cleanupID_);
}

Err TemporaryFile::Create(const std::string& path) {
  // The clean-up is in place before the file exists: an interrupt that
  // comes the moment the file appears, before this call returns, still takes
  // it away. A name that was already taken is never removed by it. Once the
  // exit clean-ups have run, nothing would take the file away.
  CleanupHold hold;
  if (!hold) return model::Errorf("open {}: the program is ending", path);
  auto ours = std::make_shared<std::atomic<bool>>(true);
  int id = AddCleanup([p = path, l = leftovers_, ours] {
    if (ours->load()) Remove(p, l);
  });
  auto stream = CreateNewStream(path);
  if (!stream) {
    ours->store(false);
    RemoveCleanup(id);
    return stream.error();
  }
  f_ = *stream;
  path_ = path;
  owned_ = true;
  cleanupID_ = id;
  std::error_code ec;
  fs::permissions(FsPath(path_), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) return model::Errorf("chmod {}: {}", path_, ErrorText(ec));
  return nullptr;
}

bool TemporaryFile::Write(const char* data, size_t len) { return std::fwrite(data, 1, len, f_) == len; }

Err TemporaryFile::Close() {
  std::FILE* f = f_;
  f_ = nullptr;
  if (!f) return nullptr;
  if (std::fflush(f) != 0 || std::ferror(f)) {
    std::string e = LastErrorText();
    std::fclose(f);
    return model::Errorf("write {}: {}", path_, e);
  }
  if (std::fclose(f) != 0) return model::Errorf("close {}: {}", path_, LastErrorText());
  return nullptr;
}

void TemporaryFile::Keep() {
  if (!owned_) return;
  owned_ = false;
  RemoveCleanup(cleanupID_);
}

}  // namespace kestro::platform
