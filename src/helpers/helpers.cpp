#include "helpers/helpers.hpp"

#include "util/strings.hpp"

#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "logger/logger.hpp"
#include "platform/files.hpp"
#include "platform/fs_path.hpp"
#include "platform/platform.hpp"
#include "util/scan.hpp"

namespace kestro::helpers {

namespace fs = std::filesystem;
namespace scan = util::scan;

// True for folders and other kinds of entry too. Links are followed, so a link whose target is
// gone counts as missing, and so does a path that may not be examined.
bool FileExists(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(platform::FsPath(path), ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

bool FolderExists(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(platform::FsPath(path), ec);
  if (ec) return false;
  return st.type() == fs::file_type::directory;
}

// Looks at the folder's own entries only, not below them. The extension is given with its dot and
// compared with regard to case.
Result<bool> HasFilesWithExtension(const std::string& folder, const std::string& ext) {
  std::error_code ec;
  fs::directory_iterator it(platform::FsPath(folder), ec);
  if (ec) return Fail(model::Errorf("open {}: {}", folder, platform::ErrorText(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(model::Errorf("readdirent {}: {}", folder, platform::ErrorText(ec)));
    // A separate error code keeps a failed look at one entry from ending the scan; that entry then
    // counts as a file.
    std::error_code ec2;
    if (it->is_directory(ec2)) continue;
    std::string name = it->path().filename().string();
    // Taken from the last dot, so "a.tar.gz" has ".gz". A name like ".env" is all extension here,
    // which differs from fs::path::extension(), and a name without a dot matches only an empty
    // ext.
    size_t dot = name.rfind('.');
    std::string e = dot == std::string::npos ? "" : name.substr(dot);
    if (e == ext) return true;
  }
  return false;
}

// An absolute path comes back exactly as given. Otherwise "../x" on base "/a/b" gives "/a/x"; the
// ".." is resolved by text alone, without following links. The result is absolute only if base is.
std::string BuildAbsolutePath(const std::string& path, const std::string& base) {
  fs::path p = platform::FsPath(path);
  if (p.is_absolute()) return path;
  std::string joined = (platform::FsPath(base) / p).lexically_normal().string();
  // "sub/" would keep its final slash through normalisation; the size test spares the root "/".
  if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

Err CreateFolder(const std::string& path, unsigned perm) {
  if (FolderExists(path)) return nullptr;
  // Every missing folder from the top down gets the mode, narrowed by the
  // umask as the folders of any other tool are.
  std::vector<fs::path> missing;
  for (fs::path p = platform::FsPath(path).lexically_normal(); !p.empty() && !FolderExists(p.string());
       p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it->filename().empty()) continue;  // the trailing "/" of a path names its folder again
    if (Err e = platform::MakeDir(it->string(), perm))
      return model::Errorf("failed to create directory {}: {}", path, e);
  }
  return nullptr;
}

// Empties a file that already exists.
Err CreateFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w+");
  if (!f) return model::Errorf("failed to create file {}: open {}: {}", path, path, platform::LastErrorText());
  if (std::fclose(f) != 0) return model::Errorf("failed to close file {}: {}", path, platform::LastErrorText());
  return nullptr;
}

// Overwrites the target in place, so a failed write leaves a partial file behind. The parent
// folder must already exist.
Err SaveFile(const std::string& path, std::string_view bytes) {
  // Binary: in text mode Windows writes every "\n" byte as "\r\n", which
  // corrupts the archive the platform sent.
  std::FILE* f = std::fopen(path.c_str(), "wb+");
  if (!f) {
    Err cause = model::Errorf("open {}: {}", path, platform::LastErrorText());
    logger::Error("Create file", cause);
    return model::Wrapf(cause, "failed to create output file: {}", cause);
  }
  // An empty view may have a null data pointer, so fwrite is skipped and the count of 0 still
  // matches.
  size_t n = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  // Flushing brings out errors of buffered writes, such as a full disk, while they can still be
  // reported. The error text is fetched before fclose, which could replace it.
  bool ok = n == bytes.size() && std::fflush(f) == 0;
  std::string why = ok ? "" : platform::LastErrorText();
  std::fclose(f);
  if (!ok) {
    Err cause = model::Errorf("write {}: {}", path, why);
    return model::Wrapf(cause, "failed to write output file: {}", cause);
  }
  return nullptr;
}

// The SHA-256 of the current time's text in hex, 64 characters without an extension. The clock
// text is the only input, so two calls that see the same text get the same name.
std::string GenerateFileName() {
  std::string text = platform::NowFullText();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return util::HexLower({reinterpret_cast<const char*>(md), len});
}

// Units step by 1024: 1536 gives "1.50 KB" and 1023 gives "1023 B". The unit is chosen before
// rounding, so 1048575 reads "1024.00 KB". Negative sizes are printed in bytes.
std::string HumanReadableSize(int64_t size) {
  constexpr double KB = 1024, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;
  double s = static_cast<double>(size);
  if (s >= TB) return fmt::format("{:.2f} TB", s / TB);
  if (s >= GB) return fmt::format("{:.2f} GB", s / GB);
  if (s >= MB) return fmt::format("{:.2f} MB", s / MB);
  if (s >= KB) return fmt::format("{:.2f} KB", s / KB);
  return fmt::format("{} B", size);
}

bool IsValidUrl(const std::string& text) {
  // scheme ":" "//" authority, as a URL parser sees it: both a scheme and a
  // host are needed.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  std::string_view s = text;
  if (s.empty() || !scan::IsAlpha(s.front())) return false;
  scan::Take(s, [](char c) { return scan::IsAlnum(c) || c == '+' || c == '.' || c == '-'; });
  if (!scan::TakeChar(s, ':')) return false;
  std::string rest(s);
  if (rest.rfind("//", 0) != 0) return false;
  std::string authority = rest.substr(2);
  size_t end = authority.find_first_of("/?#");
  if (end != std::string::npos) authority = authority.substr(0, end);
  // User info ends at the last "@" and is dropped before the host is examined.
  size_t at = authority.rfind('@');
  std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
  std::string host = hostport;
  // A bracketed IPv6 host contains colons itself, so its port is looked for only after the closing
  // bracket.
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return false;
    std::string port = hostport.substr(close + 1);
    if (!port.empty() && (port[0] != ':' || port.find_first_not_of("0123456789", 1) != std::string::npos)) return false;
    host = hostport.substr(0, close + 1);
  } else if (size_t colon = hostport.rfind(':'); colon != std::string::npos) {
    // An empty port, as in "host:", passes, because there is no character to object to. With ":80"
    // the host is left empty and is refused below.
    std::string port = hostport.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos) return false;
    host = hostport.substr(0, colon);
  }
  if (host.empty()) return false;
  if (host.find_first_of(" <>\"{}|\\^`") != std::string::npos) return false;
  return true;
}

bool IsVersionValid(const std::string& text) {
  // digits.digits.digits, then optionally "-" and dot-separated identifiers.
  std::string_view s = text;
  if (!scan::TakeTriple(s)) return false;
  if (s.empty()) return true;
  if (!scan::TakeChar(s, '-') || !scan::TakeIdentifier(s)) return false;
  while (scan::TakeChar(s, '.')) {
    if (!scan::TakeIdentifier(s)) return false;
  }
  return s.empty();
}

}  // namespace kestro::helpers
