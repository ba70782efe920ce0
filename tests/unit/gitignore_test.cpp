// The ignore-file matcher, checked against git itself: for each table of
// patterns and paths the same tree is built in a scratch repository and
// `git check-ignore --no-index` says which paths git ignores. One rule is
// ours, not git's: a later negation brings back a path below an ignored
// folder (git never looks below one); the tables name those paths.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "archiver/gitignore.hpp"

namespace fs = std::filesystem;
using kestro::archiver::GitIgnore;
using kestro::archiver::WildMatch;

namespace {

// The path is relative to the scratch repository's root and has no trailing slash even for a
// folder, because a path starting with a slash would replace the root when the two are joined. The
// flag decides both what is created on disk and what the matcher is told.
struct PathCase {
  std::string path;
  bool isDir;
};

// One ignore file with the paths tried against it. All paths of a table are created in a single
// tree, so none may be a file where another needs a folder. The expected answers are not stored
// here: git supplies them, and only the exceptions are listed.
struct Table {
  const char* what;
  std::string ignoreFile;
  std::vector<PathCase> paths;
  // Paths below an ignored folder that a later negation brings back.
  std::set<std::string> keptUnlikeGit = {};
};

// Binary mode keeps the NUL separators of git's output intact. A file that cannot be opened gives
// an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The paths that git ignores, or an error text.
std::set<std::string> GitIgnored(const Table& t, std::string& error) {
  // mkdtemp overwrites the X's in place, so the template has to be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "kestro-gitignore-XXXXXX").string();
  fs::path repo = ::mkdtemp(tmpl.data());
  std::set<std::string> out;
  std::string cmd = "git init -q '" + repo.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    error = "git init failed";
    return out;
  }
  // The temporary stream is flushed and closed at the end of this statement, so the rules are on
  // disk before git runs.
  std::ofstream(repo / ".gitignore", std::ios::binary) << t.ignoreFile;
  std::string input;
  for (const auto& p : t.paths) {
    fs::path full = repo / p.path;
    if (p.isDir) {
      fs::create_directories(full);
    } else {
      // A table may list a file without its folders or before them, so the parents are made first;
      // folders that already exist are left as they are.
      fs::create_directories(full.parent_path());
      std::ofstream(full, std::ios::binary) << "x";
    }
    input += p.path;
    // Appended as a character, since adding the literal "\0" would append nothing. Ending each
    // path with NUL lets names with trailing spaces or a leading # reach git unchanged.
    input.push_back('\0');
  }
  std::ofstream(repo / ".paths", std::ios::binary) << input;
  // With -z both input and output are NUL-separated and names come back unquoted, so they can be
  // compared as plain strings. The helper files .paths and .ignored also lie in the repository but
  // do not disturb the result, as git is asked only about the listed paths.
  cmd = "cd '" + repo.string() + "' && git check-ignore --no-index -z --stdin < .paths > .ignored";
  // The result is a wait status, not the exit code itself, which is why it is unpacked with the
  // WIFEXITED and WEXITSTATUS macros below.
  int rc = std::system(cmd.c_str());
  // Status 1 means "nothing ignored"; anything else is a failure of git.
  if (rc != 0 && !(WIFEXITED(rc) && WEXITSTATUS(rc) == 1)) error = "git check-ignore failed";
  std::string got = Slurp((repo / ".ignored").string());
  size_t start = 0;
  // Each NUL closes one name: "a\0b\0" gives "a" from 0 to 1, then "b" from 2 to 3. Empty output
  // gives an empty set, the normal result when nothing is ignored.
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == '\0') {
      out.insert(got.substr(start, i - start));
      start = i + 1;
    }
  }
  fs::remove_all(repo);
  return out;
}

const std::vector<Table>& Tables() {
  static const std::vector<Table> tables = {
      {"comments, blank lines, negation, basenames at any depth",
       "# a comment\n\n   \n*.log\n!keep.log\n",
       {{"a.log", false},
        {"keep.log", false},
        {"sub/b.log", false},
        {"sub/keep.log", false},
        {"# a comment", false},
        {"notes.txt", false},
        {"dir.log", true}}},
      {"last match wins; a negation only clears an earlier match",
       "!first.txt\nfirst.txt\nsecond.txt\n!second.txt\n*.md\n!README.md\nREADME.md\n",
       {{"first.txt", false}, {"second.txt", false}, {"a.md", false}, {"README.md", false}}},
      {"star does not cross a slash, a middle slash anchors",
       "doc/*.txt\nx/*/y\n",
       {{"doc/a.txt", false},
        {"doc/sub/a.txt", false},
        {"other/doc/a.txt", false},
        {"x/m/y", false},
        {"x/m/n/y", false},
        {"x/y", false}}},
      {"double star",
       "**/deep\nlib/**\na/**/z\nm**n\n",
       {{"deep", false},
        {"q/r/deep", false},
        {"lib", true},
        {"lib/a", false},
        {"lib/b/c", false},
        {"a/z", false},
        {"a/b/z", false},
        {"a/b/c/z", false},
        {"az", false},
        {"mxxn", false},
        {"p/mn", false}}},
      {"question mark",
       "a?c\nd/?\n",
       {{"abc", false}, {"ac", false}, {"abbc", false}, {"d/e", false}, {"d/ef", false}}},
      {"character classes",
       "[abc].txt\n[!x]y\n[^m]w\n[a-c]z\n[[:digit:]]n\n[]]q\n[[:upper:][:space:]]u\n",
       {{"a.txt", false},
        {"d.txt", false},
        {"xy", false},
        {"zy", false},
        {"mw", false},
        {"nw", false},
        {"bz", false},
        {"dz", false},
        {"5n", false},
        {"qn", false},
        {"]q", false},
        {"Qu", false},
        {"qu", false},
        {" u", false}}},
      {"escapes and trailing spaces",
       "\\#hash\n\\!bang\nstar\\*\nq\\?\ntrail\\ \nspaces   \n",
       {{"#hash", false},
        {"!bang", false},
        {"star*", false},
        {"starx", false},
        {"q?", false},
        {"qx", false},
        {"trail ", false},
        {"trail", false},
        {"spaces", false},
        {"spaces  ", false}}},
      {"leading slash anchors to the file's folder",
       "/top\n/dir/file\n",
       {{"top", false}, {"sub/top", false}, {"dir/file", false}, {"x/dir/file", false}}},
      {"trailing slash matches folders only, and what lies below them",
       "build/\nd/\n",
       {{"build", true},
        {"build/out.o", false},
        {"build/sub/x", false},
        {"src/build", true},
        {"src/build/y", false},
        {"d", false},
        {"x/d", true},
        {"x/d/e", false}}},
      {"a later negation brings back a path below an ignored folder",
       "cache/\n!cache/keep\nvendor\n!vendor/mine.txt\nbuild\n!build/keep/\nout/\n!*.md\nout/\n",
       {{"cache/keep", false},
        {"cache/other", false},
        {"vendor/mine.txt", false},
        {"vendor", true},
        {"build", true},
        {"build/keep", true},
        {"build/keep/a/b", false},
        {"build/x", false},
        {"out/r.md", false}},
       {"cache/keep", "vendor/mine.txt", "build/keep", "build/keep/a/b"}},
      {"carriage returns and invalid patterns",
       "crlf.txt\r\n[abc\nok.txt\n",
       {{"crlf.txt", false}, {"[abc", false}, {"a", false}, {"ok.txt", false}}},
      {"runs of star elements: each \"*/\" one folder, each \"**/\" any number",
       "a/**/*/**/**/z\n**/*/*/y\nb/*/***/**/c/**/*\nq/**/*/\n",
       {{"a/z", false},
        {"a/1/z", false},
        {"a/1/2/3/z", false},
        {"y", false},
        {"1/y", false},
        {"1/2/y", false},
        {"0/1/2/y", false},
        {"b/c/x", false},
        {"b/1/c", true},
        {"b/1/c/x", false},
        {"b/1/2/c/x/y", false},
        {"q/1", true},
        {"q/2", false},
        {"q/3/4", true}}},
      {"a lone star and dot files",
       "*\n!*.keep\n",
       {{"a", false}, {".hidden", false}, {"x.keep", false}, {"d", true}, {"d/y.keep", false}},
       {"d/y.keep"}},
  };
  return tables;
}

}  // namespace

TEST(GitIgnoreMatcher, AgreesWithGitCheckIgnore) {
  for (const auto& t : Tables()) {
    std::string error;
    std::set<std::string> git = GitIgnored(t, error);
    // Stops here if git failed, since its empty set would otherwise read as "nothing is ignored"
    // and blame the matcher.
    ASSERT_EQ(error, "") << t.what;
    GitIgnore gi = GitIgnore::CompileText(t.ignoreFile);
    for (const auto& p : t.paths) {
      bool ours = gi.Matches(p.path, p.isDir);
      bool gitIgnores = git.count(p.path) == 1;
      // An exception has to be a real one: git must ignore the path and the matcher must keep it.
      // A path listed here that git also keeps fails the test.
      if (t.keptUnlikeGit.count(p.path)) {
        EXPECT_TRUE(gitIgnores && !ours) << t.what << ": path \"" << p.path << "\" (kept, unlike git)";
      } else {
        EXPECT_EQ(ours, gitIgnores) << t.what << ": path \"" << p.path << "\"";
      }
    }
  }
}

// Seven of the eight lines are dropped without an error: a comment, two blank ones, a bare "!", a
// bare "/", an unclosed class and a trailing backslash. The empty path matches nothing, even as a
// folder.
TEST(GitIgnoreMatcher, CompiledLines) {
  GitIgnore gi = GitIgnore::Compile({"# c", "", "   ", "!", "/", "[x", "a\\", "ok"});
  EXPECT_EQ(gi.Size(), 1u) << "only the valid pattern remains";
  EXPECT_TRUE(gi.Matches("ok", false));
  EXPECT_FALSE(gi.Matches("", true));
}

TEST(GitIgnoreMatcher, WildMatchPathName) {
  struct Case {
    const char* pattern;
    const char* text;
    bool pathName;
    bool want;
  };
  // A case a line, as the table reads.
  // clang-format off
  const Case cases[] = {
      {"*", "a/b", true, false},   {"*", "a/b", false, true},   {"a/**/b", "a/b", true, true},
      {"a/**", "a", true, false},  {"**", "a/b/c", true, true}, {"a?b", "a/b", true, false},
      {"[a/]b", "/b", true, false}, {"\\*", "*", true, true},    {"\\*", "x", true, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(WildMatch(c.pattern, c.text, c.pathName), c.want) << c.pattern << " vs " << c.text;
  }
}

TEST(GitIgnoreMatcher, LongLinesGiveTheSameAnswers) {
  // Past a million (pattern, text) pairs the matcher keeps its outcomes in a
  // hash map instead of its flat tables; the answers must not change.
  std::string pattern, text, sibling;
  // Each pair of rounds adds 10 characters to the pattern and 7 to the text, so 400 rounds give
  // 2000 and 1400.
  for (int i = 0; i < 400; ++i) {
    pattern += i % 2 ? "a*/" : "[ab]?*/";
    text += i % 2 ? "ab/" : "bxy/";
  }
  // 2001 * 1401 is 2,803,401, well over 1,048,576. This guards the test's purpose: with shorter
  // strings the checks below would still pass but exercise the other storage.
  ASSERT_GT((pattern.size() + 1) * (text.size() + 1), size_t{1} << 20);
  EXPECT_TRUE(WildMatch(pattern + "x", text + "x", true));
  EXPECT_FALSE(WildMatch(pattern + "x", text + "y", true));
  EXPECT_TRUE(WildMatch(pattern + "**", text + "deep/er", true));
  sibling = text;
  // Index 700 is the "b" that opens a "bxy/" element. Overwriting it gives the text 401 slashes,
  // and the pattern's 400 elements, none of them a double star, cannot absorb the extra one.
  sibling[sibling.size() / 2] = '/';  // one element split in two
  EXPECT_FALSE(WildMatch(pattern + "x", sibling + "x", true));
}

TEST(GitIgnoreMatcher, RepeatedStarsStayPolynomial) {
  // Found by the gitignore fuzzer: forty "**/" elements against a deep path
  // that does not match retried the same tails without end.
  std::string pattern, deep;
  for (int i = 0; i < 40; ++i) pattern += "**/";
  for (int i = 0; i < 60; ++i) deep += "d" + std::to_string(i) + "/";
  EXPECT_FALSE(WildMatch(pattern + "x", deep + "y", true));
  EXPECT_TRUE(WildMatch(pattern + "x", deep + "x", true));
  // All forty elements may stand for no folder at all.
  EXPECT_TRUE(WildMatch(pattern + "x", "x", true));
  std::string stars;
  for (int i = 0; i < 40; ++i) stars += "*a";
  EXPECT_FALSE(WildMatch(stars + "b", std::string(200, 'a'), false));
  kestro::archiver::GitIgnore gi = kestro::archiver::GitIgnore::CompileText(pattern + "x\n");
  EXPECT_FALSE(gi.Matches(deep + "y", false));
  EXPECT_TRUE(gi.Matches(deep + "x", false));
}

// Line numbers count from 0 in the ignore file, and -1 means no line matched. The walk must reach
// the same verdict as Matches does on the whole path.
TEST(GitIgnoreMatcher, WalkFormHandsEachFoldersLineDown) {
  GitIgnore gi = GitIgnore::CompileText("build/\n!build/keep\n*.log\nvendor\n!vendor/a/b.txt\n!**/*.md\n");
  // One element at a time, as the archive walk matches.
  auto walk = [&](const std::string& path, bool isDir) {
    int line = -1;
    for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1))
      line = gi.LastMatchingLine(path.substr(0, pos), true, line);
    return gi.LastMatchingLine(path, isDir, line);
  };
  struct Case {
    const char* path;
    bool isDir;
    int line;
    bool ignored;
  };
  for (const Case& c : std::vector<Case>{
           {"build", true, 0, true},
           {"build", false, -1, false},  // a file named like the folder line
           {"build/keep", false, 1, false},
           {"build/other", false, 0, true},
           {"src/build/x.txt", false, 0, true},
           {"src/a.log", false, 2, true},
           {"build/a.log", false, 2, true},
           {"vendor/a/b.txt", false, 4, false},
           {"vendor/x/y.md", false, 5, false},
           {"src/a.txt", false, -1, false},
       }) {
    EXPECT_EQ(walk(c.path, c.isDir), c.line) << c.path;
    EXPECT_EQ(gi.Matches(c.path, c.isDir), c.ignored) << c.path;
  }
  EXPECT_EQ(gi.LastLineAbove("build/keep/x"), 1);
  EXPECT_EQ(gi.LastLineAbove("x"), -1);
}

// Only negations after the line that ignored the folder can matter. Where a pattern is hard to
// judge, the expected answer is true: entering needlessly costs a walk, while skipping could lose
// a file that should be kept.
TEST(GitIgnoreMatcher, AnIgnoredFolderIsEnteredOnlyWhenANegationCouldReachBelowIt) {
  struct Case {
    const char* lines;
    const char* folder;
    bool enter;
  };
  for (const Case& c : std::vector<Case>{
           {"build\n", "build", false},
           {"build\n!build/keep.txt\n", "build", true},
           {"build\n!build/keep.txt\n", "build/sub", false},  // keep.txt lies one level up
           {"build\n!build/*/x\n", "build/sub", true},
           {"build\n!other/x\n", "build", false},
           {"!build/keep.txt\nbuild\n", "build", false},  // the negation comes first
           {"build\n!keep.txt\n", "build/a/b", true},     // a name line reaches any depth
           {"build\n!**/keep.txt\n", "build", true},
           {"build\n!b[u]ild/x\n", "build", true},       // classes and escapes: assumed to reach
           {"build\nbuild/keep.txt\n", "build", false},  // no negation at all
       }) {
    GitIgnore gi = GitIgnore::CompileText(c.lines);
    int line = gi.LastMatchingLine(c.folder, true, gi.LastLineAbove(c.folder));
    // The question only makes sense for an ignored folder, so a table row that breaks this stops
    // the test.
    ASSERT_TRUE(gi.Ignores(line)) << c.lines << " / " << c.folder;
    EXPECT_EQ(gi.MayReincludeBelow(c.folder, line), c.enter) << c.lines << " / " << c.folder;
  }
}
