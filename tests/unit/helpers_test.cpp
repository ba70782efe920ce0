// File, name and text-check helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "helpers/helpers.hpp"

namespace fs = std::filesystem;
using namespace kestro;

namespace {

// Runs the helpers against real files in a scratch directory and against tables of literal inputs.
// The two file tests take their directory from TempDir, which puts the process ID and a per-test
// word in the name, empties what is there and creates it anew, so runs side by side do not share
// files. The other tests touch no files of their own and compare returned values alone.
fs::path TempDir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("kestro-helpers-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

}  // namespace

TEST(Helpers, FileAndFolderTests) {
  fs::path d = TempDir("tests");
  // Two near misses for ".tf": a file whose extension differs in case, and a directory with the
  // right name. Neither may count, so the first search finds nothing until vars.tf is written.
  std::ofstream(d / "main.TF") << "x";
  fs::create_directories(d / "mod.tf");
  EXPECT_TRUE(helpers::FileExists(d.string()));
  EXPECT_TRUE(helpers::FileExists((d / "main.TF").string()));
  EXPECT_FALSE(helpers::FileExists((d / "nope").string()));
  EXPECT_TRUE(helpers::FolderExists(d.string()));
  EXPECT_FALSE(helpers::FolderExists((d / "main.TF").string()));
  EXPECT_FALSE(helpers::FolderExists((d / "nope").string()));
  EXPECT_EQ(helpers::HasFilesWithExtension(d.string(), ".tf"), false);
  std::ofstream(d / "vars.tf") << "";
  EXPECT_EQ(helpers::HasFilesWithExtension(d.string(), ".tf"), true);
  auto missing = helpers::HasFilesWithExtension((d / "nope").string(), ".tf");
  // Tested for truth, the result tells whether the call succeeded, not whether a file was found;
  // that is why the checks above compare it with false and true instead.
  ASSERT_FALSE(missing);
  // rfind with position 0 can match at the start alone, so this is a prefix test. The system's own
  // wording after the colon is left open.
  EXPECT_EQ(missing.error()->Error().rfind("open " + (d / "nope").string() + ": ", 0), 0u);
  fs::remove_all(d);
}

TEST(Helpers, BuildAbsolutePath) {
  EXPECT_EQ(helpers::BuildAbsolutePath("/abs/x", "/base"), "/abs/x");
  EXPECT_EQ(helpers::BuildAbsolutePath("rel/./y/../z", "/base"), "/base/rel/z");
  EXPECT_EQ(helpers::BuildAbsolutePath("out/", "/base"), "/base/out");
}

TEST(Helpers, CreateFileTruncatesAndFolderCreatesParents) {
  fs::path d = TempDir("create");
  std::ofstream(d / "f") << "content";
  EXPECT_EQ(helpers::CreateFile((d / "f").string()), nullptr);
  EXPECT_EQ(fs::file_size(d / "f"), 0u);
  EXPECT_EQ(helpers::CreateFolder((d / "a/b/c").string(), 0755), nullptr);
  EXPECT_TRUE(fs::is_directory(d / "a/b/c"));
  EXPECT_EQ(helpers::CreateFolder((d / "a/b/c").string(), 0755), nullptr);
  // Unlike CreateFolder, the file writers do not make a missing parent; they return an error.
  Err e = helpers::CreateFile((d / "missing/f").string());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error().rfind("failed to create file " + (d / "missing/f").string() + ": ", 0), 0u);
  EXPECT_EQ(helpers::SaveFile((d / "s").string(), "bytes"), nullptr);
  EXPECT_EQ(fs::file_size(d / "s"), 5u);
  e = helpers::SaveFile((d / "missing/s").string(), "x");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error().rfind("failed to create output file: ", 0), 0u);
  fs::remove_all(d);
}

TEST(Helpers, HumanReadableSize) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // Below 1024, negative numbers included, the count is printed as plain bytes. From there on each
  // unit is 1024 of the one before, with two decimals: 1536 / 1024 gives "1.50 KB".
  for (Case c :
       {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.00 KB"}, Case{1536, "1.50 KB"}, Case{1048576, "1.00 MB"},
        Case{1073741824, "1.00 GB"}, Case{1099511627776LL, "1.00 TB"}, Case{-5, "-5 B"}}) {
    EXPECT_EQ(helpers::HumanReadableSize(c.n), c.want);
  }
}

TEST(Helpers, GenerateFileNameIsHexAndUnique) {
  std::string a = helpers::GenerateFileName();
  std::string b = helpers::GenerateFileName();
  EXPECT_TRUE(std::regex_match(a, std::regex("^[0-9a-f]{64}$"))) << a;
  EXPECT_NE(a, b);
}

TEST(Helpers, UrlAndVersionChecks) {
  for (const char* ok : {"https://github.com/org/repo", "git://host/x", "s3://bucket", "http://h:8080/p",
                         "ssh://user@host/repo", "http://[::1]:80/"}) {
    EXPECT_TRUE(helpers::IsValidUrl(ok)) << ok;
  }
  for (const char* bad :
       {"github.com/org/repo", "/just/a/path", "https://", "https:", "", "http://h:port/", "http://a b/"}) {
    EXPECT_FALSE(helpers::IsValidUrl(bad)) << bad;
  }
  for (const char* ok : {"1.0.0", "01.02.003-rc.1", "1.2.3-alpha-1"}) EXPECT_TRUE(helpers::IsVersionValid(ok)) << ok;
  // The trailing line break matters: a pattern whose end anchor also matches before a final
  // newline would let it through.
  for (const char* bad : {"1.0", "v1.0.0", "1.0.0+build", "1.0.0-", "1.0.0\n", "1.0.0-a..b", "1.0.0-a."}) {
    EXPECT_FALSE(helpers::IsVersionValid(bad)) << bad;
  }
  // Texts long enough to overflow a recursive matcher's stack.
  const std::string longWord(200000, 'a');
  EXPECT_TRUE(helpers::IsValidUrl("https://" + longWord + "/x"));
  EXPECT_FALSE(helpers::IsValidUrl(longWord));
  EXPECT_TRUE(helpers::IsVersionValid("1.0.0-" + longWord + "." + longWord));
  EXPECT_FALSE(helpers::IsVersionValid(std::string(200000, '1')));
}
