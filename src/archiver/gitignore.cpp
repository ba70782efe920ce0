#include "archiver/gitignore.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace kestro::archiver {

namespace {

enum Result { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

// The text is NUL-terminated by std::string; every index below stays within
// [0, size], reading the terminator as the end.
struct Matcher {
  const std::string& p;
  const std::string& t;
  bool pathName;
  // Outcomes of the matches tried after a "*", by (pattern, text) position.
  // Without them a line such as "**/**/**/…" retries the same tails an
  // exponential number of times, and one ignore file could stall a publish.
  mutable std::unordered_map<uint64_t, int> tried{};

  int Tail(size_t pi, size_t ti) const {
    const uint64_t key = (static_cast<uint64_t>(pi) << 32) | static_cast<uint64_t>(ti);
    if (auto it = tried.find(key); it != tried.end()) return it->second;
    int r = Run(pi, ti);
    tried.emplace(key, r);
    return r;
  }

  unsigned char P(size_t i) const { return i < p.size() ? static_cast<unsigned char>(p[i]) : 0; }
  unsigned char T(size_t i) const { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0; }
  bool SlashFrom(size_t ti) const { return t.find('/', ti) != std::string::npos; }

  static bool InNamedClass(const std::string& name, unsigned char c, bool& known) {
    known = true;
    if (name == "alnum") return std::isalnum(c);
    if (name == "alpha") return std::isalpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return std::iscntrl(c);
    if (name == "digit") return std::isdigit(c);
    if (name == "graph") return std::isgraph(c);
    if (name == "lower") return std::islower(c);
    if (name == "print") return std::isprint(c);
    if (name == "punct") return std::ispunct(c);
    if (name == "space") return std::isspace(c);
    if (name == "upper") return std::isupper(c);
    if (name == "xdigit") return std::isxdigit(c);
    known = false;
    return false;
  }

  int Run(size_t pi, size_t ti) const {
    for (; P(pi) != 0; ++ti, ++pi) {
      unsigned char pc = P(pi);
      unsigned char tc = T(ti);
      if (tc == 0 && pc != '*') return kAbortAll;
      switch (pc) {
        case '\\':
          // A lone trailing backslash compares with the end and fails.
          pc = P(++pi);
          if (tc != pc) return kNoMatch;
          continue;
        case '?':
          if (pathName && tc == '/') return kNoMatch;
          continue;
        case '*': {
          bool matchSlash;
          if (P(++pi) == '*') {
            // "**" only crosses folders when it stands as a whole path element.
            bool atStart = pi < 2;
            unsigned char before = atStart ? 0 : P(pi - 2);
            while (P(++pi) == '*') {
            }
            unsigned char next = P(pi);
            if ((atStart || before == '/') && (next == 0 || next == '/' || (next == '\\' && P(pi + 1) == '/'))) {
              // "a/**/b" also matches "a/b".
              if (next == '/' && Tail(pi + 1, ti) == kMatch) return kMatch;
              matchSlash = true;
            } else {
              matchSlash = !pathName;
            }
          } else {
            matchSlash = !pathName;
          }
          if (P(pi) == 0) {
            if (!matchSlash && SlashFrom(ti)) return kNoMatch;
            return kMatch;
          }
          if (!matchSlash && P(pi) == '/') {
            // One "*" followed by "/" takes the rest of this path element.
            size_t slash = t.find('/', ti);
            if (slash == std::string::npos) return kNoMatch;
            ti = slash;
            continue;  // the loop steps over the "/" in both
          }
          while (true) {
            if (tc == 0) break;
            int m = Tail(pi, ti);
            if (m != kNoMatch) {
              if (!matchSlash || m != kAbortToStarStar) return m;
            } else if (!matchSlash && tc == '/') {
              return kAbortToStarStar;
            }
            tc = T(++ti);
          }
          return kAbortAll;
        }
        case '[': {
          pc = P(++pi);
          bool negated = pc == '!' || pc == '^';
          if (negated) pc = P(++pi);
          unsigned char prev = 0;
          bool matched = false;
          do {
            if (pc == 0) return kAbortAll;
            if (pc == '\\') {
              pc = P(++pi);
              if (pc == 0) return kAbortAll;
              if (tc == pc) matched = true;
            } else if (pc == '-' && prev != 0 && P(pi + 1) != 0 && P(pi + 1) != ']') {
              pc = P(++pi);
              if (pc == '\\') {
                pc = P(++pi);
                if (pc == 0) return kAbortAll;
              }
              if (tc <= pc && tc >= prev) matched = true;
              pc = 0;  // a range cannot start another range
            } else if (pc == '[' && P(pi + 1) == ':') {
              size_t s = pi + 2;
              size_t e = s;
              while (P(e) != 0 && P(e) != ']') ++e;
              if (P(e) == 0) return kAbortAll;
              if (e < s + 1 || P(e - 1) != ':') {
                // No ":]": an ordinary "[" in the set.
                if (tc == '[') matched = true;
                pc = '[';
              } else {
                bool known;
                if (InNamedClass(p.substr(s, e - 1 - s), tc, known)) matched = true;
                if (!known) return kAbortAll;
                pi = e;
                pc = 0;
              }
            } else if (tc == pc) {
              matched = true;
            }
            prev = pc;
            pc = P(++pi);
          } while (pc != ']');
          if (matched == negated || (pathName && tc == '/')) return kNoMatch;
          continue;
        }
        default:
          if (tc != pc) return kNoMatch;
          continue;
      }
    }
    return T(ti) != 0 ? kNoMatch : kMatch;
  }
};

// Removes trailing spaces that no backslash protects.
std::string TrimTrailingSpaces(const std::string& s) {
  size_t keep = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      keep = i + 1;
    } else if (s[i] != ' ') {
      keep = i + 1;
    }
  }
  return s.substr(0, keep);
}

// A pattern is usable when every class is closed and no backslash is left
// without a character to escape.
bool WellFormed(const std::string& g) {
  static const std::string probe = "\x01";
  for (size_t i = 0; i < g.size(); ++i) {
    if (g[i] == '\\') {
      if (i + 1 >= g.size()) return false;
      ++i;
    } else if (g[i] == '[') {
      // Run the class alone against a probe: an unclosed or malformed class aborts.
      size_t j = i + 1;
      if (j < g.size() && (g[j] == '!' || g[j] == '^')) ++j;
      if (j < g.size() && g[j] == ']') ++j;  // a "]" first is a member
      bool closed = false;
      for (; j < g.size(); ++j) {
        if (g[j] == '\\') {
          ++j;
        } else if (g[j] == '[' && j + 1 < g.size() && g[j + 1] == ':') {
          size_t e = g.find(']', j + 2);
          if (e == std::string::npos) return false;
          if (e >= j + 3 && g[e - 1] == ':') j = e;
        } else if (g[j] == ']') {
          closed = true;
          break;
        }
      }
      if (!closed) return false;
      std::string cls = g.substr(i, j + 1 - i);
      Matcher m{cls, probe, true};
      if (m.Run(0, 0) == kAbortAll) return false;
      i = j;
    }
  }
  return true;
}

// Rewrites a run of whole path elements made only of stars ("*/", "**/")
// into its shortest equal form: each "*/" takes exactly one folder and each
// "**/" any number, so the run "**/*/**/**/" means "one folder or more" and
// becomes "*/**/". Without it every extra element multiplies the tails the
// matcher must try. Only the part before the first "\\" or "[" is rewritten,
// where no escape or class can hide a "/".
std::string CollapseStarElements(std::string_view p) {
  size_t plain = p.find_first_of("\\[");
  if (plain == std::string_view::npos) plain = p.size();
  std::string out;
  out.reserve(p.size());
  size_t i = 0;
  while (i < plain) {
    // i starts a path element here.
    size_t singles = 0;
    bool any = false;
    size_t j = i;
    while (j < plain && p[j] == '*') {
      size_t e = j;
      while (e < plain && p[e] == '*') ++e;
      if (e >= plain || p[e] != '/') break;  // not a whole element followed by "/"
      if (e - j == 1) ++singles; else any = true;
      j = e + 1;
    }
    if (j > i) {
      for (size_t k = 0; k < singles; ++k) out += "*/";
      if (any) out += "**/";
      i = j;
      continue;
    }
    size_t slash = p.find('/', i);
    size_t end = slash == std::string_view::npos || slash >= plain ? plain : slash + 1;
    out.append(p.substr(i, end - i));
    i = end;
  }
  out.append(p.substr(plain));
  return out;
}

}  // namespace

bool WildMatch(std::string_view pattern, std::string_view text, bool pathName) {
  std::string p = pathName ? CollapseStarElements(pattern) : std::string(pattern), t(text);
  Matcher m{p, t, pathName};
  return m.Run(0, 0) == kMatch;
}

GitIgnore GitIgnore::Compile(const std::vector<std::string>& lines) {
  GitIgnore gi;
  for (std::string line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    line = TrimTrailingSpaces(line);
    Pattern pat;
    if (!line.empty() && line[0] == '!') {
      pat.negate = true;
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/') {
      pat.mustBeDir = true;
      line.pop_back();
    }
    if (line.empty()) continue;
    pat.baseName = line.find('/') == std::string::npos;
    if (!pat.baseName && line[0] == '/') line.erase(0, 1);
    if (line.empty() || !WellFormed(line)) continue;
    pat.glob = std::move(line);
    gi.patterns_.push_back(std::move(pat));
  }
  return gi;
}

GitIgnore GitIgnore::CompileText(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return Compile(lines);
}

int GitIgnore::LastMatch(std::string_view path, bool isDir) const {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (size_t i = patterns_.size(); i-- > 0;) {
    const Pattern& pat = patterns_[i];
    if (pat.mustBeDir && !isDir) continue;
    bool hit = pat.baseName ? WildMatch(pat.glob, base, false) : WildMatch(pat.glob, path, true);
    if (hit) return pat.negate ? 0 : 1;
  }
  return -1;
}

bool GitIgnore::Matches(std::string_view relPath, bool isDir) const {
  if (patterns_.empty() || relPath.empty()) return false;
  // Folders above the path come first: once one of them is ignored, so is
  // everything inside it.
  for (size_t pos = relPath.find('/'); pos != std::string_view::npos; pos = relPath.find('/', pos + 1)) {
    if (LastMatch(relPath.substr(0, pos), true) == 1) return true;
  }
  return LastMatch(relPath, isDir) == 1;
}

}  // namespace kestro::archiver
