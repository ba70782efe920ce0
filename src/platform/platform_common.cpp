// The parts of the platform layer that read the same everywhere.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace kestro::platform {

namespace {

// "Permission denied" -> "permission denied" (and "Access is denied.\r\n" ->
// "access is denied"); an initialism stays as it is.
std::string LowerFirst(std::string t) {
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '.')) t.pop_back();
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z'))
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

}  // namespace

std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

std::string LastErrorText() { return ErrnoText(errno); }

std::string ErrorText(const std::error_code& ec) { return LowerFirst(ec.message()); }

std::string WaitText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{} s", wait.count() / 1000);
  return fmt::format("{} ms", wait.count());
}

std::string SizeLimitText(std::size_t bytes) {
  constexpr std::size_t MiB = std::size_t(1) << 20;
  if (bytes >= MiB && bytes % MiB == 0) return fmt::format("{} MiB", bytes / MiB);
  return fmt::format("{} bytes", bytes);
}

TrustStore FindTrustStore(const std::string& root) {
  TrustStore ts;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (file && *file) ts.file = file;
  if (dir && *dir) ts.dir = dir;
  if (!ts.file.empty() || !ts.dir.empty()) return ts;
#if !defined(_WIN32)
  // Debian and Ubuntu; Fedora and RHEL (and the file that one links to); SUSE; Alpine, macOS
  // and the BSDs.
  static const char* const kBundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/ssl/ca-bundle.pem",
      "/etc/ssl/cert.pem",
  };
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const char* b : kBundles) {
    if (fs::is_regular_file(root + b, ec)) {
      ts.file = root + b;
      break;
    }
  }
  if (fs::is_directory(root + "/etc/ssl/certs", ec)) ts.dir = root + "/etc/ssl/certs";
#endif
  return ts;
}

void ExitNow(int status) {
  std::cout.flush();
  std::cerr.flush();
  // Only the output streams: flushing every stream would wait for the lock
  // of standard input, which a command blocked on a prompt still holds.
  std::fflush(stdout);
  std::fflush(stderr);
  EndProcess(status);
}

std::optional<unsigned> CpusOfQuota(std::string_view cpuMax) {
  auto space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view quota = cpuMax.substr(0, space), period = cpuMax.substr(space + 1);
  while (!period.empty() && (period.back() == '\n' || period.back() == ' ')) period.remove_suffix(1);
  std::uint64_t q = 0, p = 0;
  auto number = [](std::string_view text, std::uint64_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
  };
  if (!number(quota, q) || !number(period, p) || q == 0 || p == 0) return std::nullopt;
  std::uint64_t cpus = (q + p - 1) / p;
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, 1u << 16));
}

std::optional<std::string> UnifiedCgroupPath(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (line.substr(0, 3) != "0::") continue;
    std::string_view path = line.substr(3);
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string_view::npos) return std::nullopt;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
  }
  return std::nullopt;
}

}  // namespace kestro::platform
