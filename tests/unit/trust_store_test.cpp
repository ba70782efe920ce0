// Where TLS finds the certificate authorities: the variables first, then the places the
// distributions keep their bundle, in a fixed order. The release's smoke test runs the
// static program against each place on a real root; this covers the order and the
// variables in every build.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace fs = std::filesystem;
using kestro::platform::FindTrustStore;

namespace {

class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
    root_ = fs::temp_directory_path() / ("kestro-trust-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    fs::remove_all(root_);
  }
  void Put(const std::string& path) {
    fs::path p = root_.string() + path;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "-----BEGIN CERTIFICATE-----\n";
  }
  std::string R(const std::string& path) const { return path.empty() ? path : root_.string() + path; }

  fs::path root_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

struct Case {
  // Must hold at least one entry, since the failure messages read front().
  std::vector<std::string> present;  // files under the root
  std::string file;                  // expected bundle, "" for none
  std::string dir;                   // expected folder, "" for none
};

TEST_F(TrustStoreTest, TheFirstBundleFoundWinsAndTheCertsFolderIsAdded) {
  // A case a line, as the table reads.
  // clang-format off
  const Case cases[] = {
      {{"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"},
       "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
      {{"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem"}, "/etc/pki/tls/certs/ca-bundle.crt", ""},
      {{"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", ""},
      {{"/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}, "/etc/ssl/ca-bundle.pem", ""},
      {{"/etc/ssl/cert.pem"}, "/etc/ssl/cert.pem", ""},
      {{"/etc/ssl/certs/0123abcd.0"}, "", "/etc/ssl/certs"},
      {{"/etc/hosts"}, "", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Without this wipe, a bundle from an earlier row could win in a later one.
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& p : c.present) Put(p);
    auto ts = FindTrustStore(root_.string());
    EXPECT_EQ(ts.file, R(c.file)) << c.present.front();
    EXPECT_EQ(ts.dir, R(c.dir)) << c.present.front();
  }
}

TEST_F(TrustStoreTest, AFolderNamedLikeABundleIsNoBundle) {
  // The relative path keeps the root in front. The folder takes the name of a preferred bundle, so
  // the search has to go on to cert.pem.
  fs::create_directories(root_ / "etc/ssl/certs/ca-certificates.crt");
  Put("/etc/ssl/cert.pem");
  EXPECT_EQ(FindTrustStore(root_.string()).file, R("/etc/ssl/cert.pem"));
}

TEST_F(TrustStoreTest, TheVariablesAreAllThereIsWhenEitherIsSet) {
  // A bundle that would otherwise be found, so the empty fields below show that the disk was not
  // consulted.
  Put("/etc/ssl/certs/ca-certificates.crt");
  ::setenv("SSL_CERT_FILE", "/opt/ca.pem", 1);
  auto ts = FindTrustStore(root_.string());
  EXPECT_EQ(ts.file, "/opt/ca.pem");
  EXPECT_EQ(ts.dir, "");

  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", "/opt/certs", 1);
  ts = FindTrustStore(root_.string());
  EXPECT_EQ(ts.file, "");
  EXPECT_EQ(ts.dir, "/opt/certs");

  // Set but empty counts as unset.
  ::setenv("SSL_CERT_DIR", "", 1);
  ts = FindTrustStore(root_.string());
  EXPECT_EQ(ts.file, R("/etc/ssl/certs/ca-certificates.crt"));
  EXPECT_EQ(ts.dir, R("/etc/ssl/certs"));
}

}  // namespace
