// The parts of the platform layer that read the same everywhere.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "platform/platform.hpp"

namespace kestro::platform {

std::string LastErrorText() {
  std::string t = std::strerror(errno);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z')) t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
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
      "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem",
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
  std::_Exit(status);
}

}  // namespace kestro::platform
