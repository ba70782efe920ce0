// The self-updater's pure parts: version order, tag choice, checksum lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "releases/release.hpp"

using kestro::releases::FindChecksum;
using kestro::releases::IsReleaseTag;
using kestro::releases::SortReleaseTags;
using kestro::releases::versionLess;

TEST(ReleaseVersionLess, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // A case a line, as the table reads.
  // clang-format off
  const Case cases[] = {
      {"v1.9.3", "v1.10.0", true},     // numbers, not texts
      {"v1.10.0", "v1.9.3", false},
      {"v1.99.99", "v2.0.0", true},    // the first part decides
      {"v2.0.0", "v1.99.99", false},
      {"v1.2.5", "v1.2.5", false},     // equal is not less
      {"1.2.5", "v1.2.6", true},       // the "v" is optional on either side
      {"v1.2", "v1.2.0", true},        // fewer parts is lower when the rest is equal
      {"v1.2.0", "v1.2", false},
      {"v1.02.0", "v1.2.0", false},    // leading zeros do not count
      {"v1.2.0", "v1.02.0", false},
      {"v0.0.9", "v0.0.10", true},
      {"v1.0.99999999999999999999", "v1.0.100000000000000000000", true},  // no overflow
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
}

TEST(ReleaseTags, OnlyPlainVersionTagsCount) {
  for (const char* good : {"v1.2.3", "v0.0.0", "v10.200.3000"}) EXPECT_TRUE(IsReleaseTag(good)) << good;
  for (const char* bad : {"latest", "v2.0.0-rc1", "1.2.3", "v1.2", "v1.2.3.4", "V1.2.3", "v1.2.3 ", " v1.2.3", "v1..3",
                          "va.b.c", "v1.2.3\n", ""})
    EXPECT_FALSE(IsReleaseTag(bad)) << bad;
  // A tag name is outside input: a huge one is an answer, not a crash.
  EXPECT_TRUE(IsReleaseTag("v" + std::string(200000, '9') + ".0.1"));
  EXPECT_FALSE(IsReleaseTag("v" + std::string(200000, '9')));
}

TEST(ReleaseTags, NewestFirst) {
  struct Case {
    std::vector<std::string> tags;
    std::vector<std::string> want;
  };
  // A case a line, as the table reads.
  // clang-format off
  const Case cases[] = {
      {{"v1.9.3", "v1.10.0", "latest", "v2.0.0-rc1"}, {"v1.10.0", "v1.9.3"}},
      {{"v1.99.99", "v2.0.0", "v0.1.0"}, {"v2.0.0", "v1.99.99", "v0.1.0"}},
      {{"latest", "nightly", "v3.0.0-beta"}, {}},
      {{}, {}},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(SortReleaseTags(c.tags), c.want);
}

TEST(ReleaseChecksums, FindsTheNamedLine) {
  const std::string a(64, 'a');
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  const std::string lower = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  const std::string list = std::string(64, '1') + "  kestro.exe\n" +           // another platform
                           a + "  kestro-linux-amd64\r\n" +                    // CRLF line
                           upper + " *kestro-darwin-arm64\n" +                 // binary mode, upper case
                           std::string(63, 'b') + "  kestro-darwin-amd64\n" +  // digest too short
                           std::string(64, 'g') + "  kestro-freebsd\n" +       // not hex
                           std::string(64, 'c') + "  kestro-linux-amd64.sig\n" + std::string(64, 'd') +
                           "  kestro-windows";  // last line without a line break
  struct Case {
    const char* name;
    bool found;
    std::string digest;
  };
  // A case a line, as the table reads.
  // clang-format off
  const Case cases[] = {
      {"kestro-linux-amd64", true, a},
      {"kestro-darwin-arm64", true, lower},
      {"kestro.exe", true, std::string(64, '1')},
      {"kestro-windows", true, std::string(64, 'd')},
      {"kestro-darwin-amd64", false, ""},
      {"kestro-freebsd", false, ""},
      {"kestro-linux", false, ""},
      {"KESTRO.EXE", false, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = FindChecksum(list, c.name);
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(got.value_or(""), c.digest) << c.name;
    }
  }
  EXPECT_FALSE(FindChecksum("", "kestro.exe"));
  EXPECT_FALSE(FindChecksum(a + " kestro.exe\n", "kestro.exe"));  // one space is not the format
}

TEST(ReleaseDownloads, LimitGrowsWithTheSizeFromAFloor) {
  using kestro::releases::DownloadLimit;
  struct Case {
    uint64_t bytes;
    long long seconds;
  };
  // A case a line, as the table reads.
  // clang-format off
  const Case cases[] = {
      {0, 30},
      {1, 31},
      {32u << 10, 31},
      {(32u << 10) + 1, 32},
      {15u << 20, 30 + 480},  // a 15 MiB program: eight and a half minutes at the slowest rate taken
      {UINT64_MAX, 30 + 365ll * 24 * 3600},  // no overflow, whatever a release lists
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(DownloadLimit(c.bytes).count(), c.seconds) << c.bytes;
}
