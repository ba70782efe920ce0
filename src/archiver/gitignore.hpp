// Matching paths against the lines of one ignore file, with the pattern
// rules of gitignore files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::archiver {

class GitIgnore {
 public:
  // Compiles the lines of one ignore file. Blank lines and comments are
  // skipped, and so is a line that forms no valid pattern (an unclosed
  // character class, a trailing lone backslash).
  static GitIgnore Compile(const std::vector<std::string>& lines);
  // The same from the file's text (LF or CRLF line ends).
  static GitIgnore CompileText(std::string_view text);

  // Whether the patterns ignore a path given relative to the ignore file's
  // folder, "/"-separated, without a trailing "/". The last matching line
  // decides; a folder that the patterns ignore also ignores everything
  // below it, and no negation brings such a path back.
  bool Matches(std::string_view relPath, bool isDir) const;
  // The same for the path alone, leaving out the folders above it: for a
  // walk from the top down that has checked each of those already and does
  // not enter an ignored one. Matches is this for every folder above the
  // path and then the path, so a deep path costs one check, not one per level.
  bool MatchesEntry(std::string_view relPath, bool isDir) const;

  size_t Size() const { return patterns_.size(); }

 private:
  struct Pattern {
    std::string glob;        // without "!", the leading "/" and the trailing "/"
    bool negate = false;
    bool mustBeDir = false;  // written with a trailing "/"
    bool baseName = false;   // no "/" inside: matches the last path element at any depth
  };
  // 1 when the last matching line ignores, 0 when it negates, -1 when none matches.
  int LastMatch(std::string_view path, bool isDir) const;

  std::vector<Pattern> patterns_;
};

// Shell-style matching with the gitignore meaning of "*", "**", "?", "[...]"
// and "\": with pathName, "*", "?" and classes never match "/", while "**"
// between slashes matches any number of folders.
bool WildMatch(std::string_view pattern, std::string_view text, bool pathName);

}  // namespace kestro::archiver
