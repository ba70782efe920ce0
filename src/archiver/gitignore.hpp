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
  // folder, "/"-separated, without a trailing "/". The last line that
  // matches the path or a folder above it decides: a line that ignores a
  // folder ignores what lies below it, and a later negation brings a path
  // below an ignored folder back.
  bool Matches(std::string_view relPath, bool isDir) const;

  // The same one path element at a time, for a walk from the top down.
  // The last line after `after` (-1: any line) that matches the path itself,
  // or `after` when none does; a walk passes on a folder's answer to its
  // contents, so a deep path costs one match, not one per folder above it.
  int LastMatchingLine(std::string_view relPath, bool isDir, int after = -1) const;
  // The last line that matches one of the folders above the path, or -1.
  int LastLineAbove(std::string_view relPath) const;
  // Whether that line (-1: none) ignores.
  bool Ignores(int line) const { return line >= 0 && !patterns_[static_cast<size_t>(line)].negate; }
  // Whether a negation after `line` could match a path below the folder.
  // When none can, everything below a folder that `line` ignores is ignored
  // too, and a walk need not enter it. May say yes where no path would
  // match; never says no where one would.
  bool MayReincludeBelow(std::string_view folder, int line) const;

  size_t Size() const { return patterns_.size(); }

 private:
  struct Pattern {
    std::string glob;  // without "!", the leading "/" and the trailing "/"
    bool negate = false;
    bool mustBeDir = false;  // written with a trailing "/"
    bool baseName = false;   // no "/" inside: matches the last path element at any depth
  };
  std::vector<Pattern> patterns_;
};

// Shell-style matching with the gitignore meaning of "*", "**", "?", "[...]"
// and "\": with pathName, "*", "?" and classes never match "/", while "**"
// between slashes matches any number of folders.
bool WildMatch(std::string_view pattern, std::string_view text, bool pathName);

}  // namespace kestro::archiver
