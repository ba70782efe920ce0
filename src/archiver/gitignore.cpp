#include "archiver/gitignore.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace kestro::archiver {

namespace {

enum Result { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

// The text is NUL-terminated by std::string; every index below stays within
// [0, size], reading the terminator as the end.
// Outcomes by (pattern, text) position, for the two tables of a match. Up
// to a million pairs (every real ignore line against every real path) they
// live in per-thread arrays that are never cleared: an entry counts only when
// its stamp is the current match's, so starting a match costs nothing however
// long the line. Beyond that, a hash map holds only the pairs tried.
class Memo {
 public:
  Memo(size_t patternSize, size_t textSize) : width_(textSize + 1), pairs_((patternSize + 1) * (textSize + 1)) {
    if (pairs_ > kFlatMax) return;
    Store& st = Shared();
    if (++st.generation == 0) {
      std::fill(st.stamp.begin(), st.stamp.end(), 0u);
      st.generation = 1;
    }
    if (st.stamp.size() < 2 * pairs_) {
      st.stamp.resize(2 * pairs_, 0u);
      st.value.resize(2 * pairs_);
    }
    generation_ = st.generation;
  }

  // table is 0 or 1.
  bool Get(int table, size_t pi, size_t ti, int& r) const {
    if (pairs_ <= kFlatMax) {
      const Store& st = Shared();
      size_t at = 2 * (pi * width_ + ti) + static_cast<size_t>(table);
      if (st.stamp[at] != generation_) return false;
      r = st.value[at];
      return true;
    }
    auto it = map_.find(Key(table, pi, ti));
    if (it == map_.end()) return false;
    r = it->second;
    return true;
  }

  void Set(int table, size_t pi, size_t ti, int r) {
    if (pairs_ <= kFlatMax) {
      Store& st = Shared();
      size_t at = 2 * (pi * width_ + ti) + static_cast<size_t>(table);
      st.stamp[at] = generation_;
      st.value[at] = static_cast<int8_t>(r);
      return;
    }
    map_[Key(table, pi, ti)] = static_cast<int8_t>(r);
  }

 private:
  static constexpr size_t kFlatMax = size_t{1} << 20;
  struct Store {
    std::vector<uint32_t> stamp;
    std::vector<int8_t> value;
    uint32_t generation = 0;
  };
  static Store& Shared() {
    static thread_local Store store;
    return store;
  }
  static uint64_t Key(int table, size_t pi, size_t ti) {
    return (static_cast<uint64_t>(pi) << 33) | (static_cast<uint64_t>(ti) << 1) | static_cast<uint64_t>(table);
  }

  size_t width_, pairs_;
  uint32_t generation_ = 0;
  std::unordered_map<uint64_t, int8_t> map_;
};

struct Matcher {
  const std::string& p;
  const std::string& t;
  bool pathName;
  // Outcomes of the matches tried after a "*" (table 0): without them a
  // line such as "**/**/**/…" retries the same tails an exponential number
  // of times, and one ignore file could stall a publish. Outcomes of a
  // star's loop over the text (table 1): where the loop goes on past a
  // position, the outcome there is the one of the next position, so each
  // pair is worked out once; without this every star retried each later
  // tail and a long line took seconds.
  mutable Memo memo{p.size(), t.size()};
  mutable std::vector<size_t> passed{};

  int Tail(size_t pi, size_t ti) const {
    int r;
    if (memo.Get(0, pi, ti, r)) return r;
    r = Run(pi, ti);
    memo.Set(0, pi, ti, r);
    return r;
  }

  // The star before pattern position pi takes text[ti..] a character at a
  // time until the rest of the pattern matches or can no longer.
  int StarLoop(size_t pi, size_t ti, bool matchSlash) const {
    // Tail below may run further stars' loops, which share the buffer.
    const size_t mark = passed.size();
    int r = kAbortAll;
    while (!memo.Get(1, pi, ti, r)) {
      passed.push_back(ti);
      unsigned char tc = T(ti);
      if (tc == 0) {
        r = kAbortAll;
        break;
      }
      int m = Tail(pi, ti);
      if (m != kNoMatch) {
        if (!matchSlash || m != kAbortToStarStar) {
          r = m;
          break;
        }
      } else if (!matchSlash && tc == '/') {
        r = kAbortToStarStar;
        break;
      }
      ++ti;
    }
    for (size_t i = mark; i < passed.size(); ++i) memo.Set(1, pi, passed[i], r);
    passed.resize(mark);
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
          return StarLoop(pi, ti, matchSlash);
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

// Where the class that opens at g[i] == '[' closes (the index of its "]"),
// read the way the matcher reads it; npos when it never closes.
size_t ClassEnd(std::string_view g, size_t i) {
  size_t j = i + 1;
  if (j < g.size() && (g[j] == '!' || g[j] == '^')) ++j;
  if (j < g.size() && g[j] == ']') ++j;  // a "]" first is a member
  for (; j < g.size(); ++j) {
    if (g[j] == '\\') {
      ++j;
    } else if (g[j] == '[' && j + 1 < g.size() && g[j + 1] == ':') {
      size_t e = g.find(']', j + 2);
      if (e == std::string_view::npos) return std::string_view::npos;
      if (e >= j + 3 && g[e - 1] == ':') j = e;
    } else if (g[j] == ']') {
      return j;
    }
  }
  return std::string_view::npos;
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
      size_t j = ClassEnd(g, i);
      if (j == std::string::npos) return false;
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
// matcher must try. A "/" that is escaped or inside a class separates
// nothing; after a class that never closes the rest is left as it is.
std::string CollapseStarElements(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  size_t i = 0;
  while (i < p.size()) {
    // i starts a path element here.
    size_t singles = 0;
    bool any = false;
    size_t j = i;
    while (j < p.size() && p[j] == '*') {
      size_t e = j;
      while (e < p.size() && p[e] == '*') ++e;
      if (e >= p.size() || p[e] != '/') break;  // not a whole element followed by "/"
      if (e - j == 1) ++singles;
      else any = true;
      j = e + 1;
    }
    if (j > i) {
      for (size_t k = 0; k < singles; ++k) out += "*/";
      if (any) out += "**/";
      i = j;
      continue;
    }
    // Copy one element, up to and with its closing "/".
    size_t k = i;
    while (k < p.size() && p[k] != '/') {
      if (p[k] == '\\') {
        k += 2;
      } else if (p[k] == '[') {
        size_t e = ClassEnd(p, k);
        if (e == std::string_view::npos) {
          out.append(p.substr(i));
          return out;
        }
        k = e + 1;
      } else {
        ++k;
      }
    }
    size_t end = std::min(p.size(), k + 1);
    out.append(p.substr(i, end - i));
    i = end;
  }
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

int GitIgnore::LastMatchingLine(std::string_view path, bool isDir, int after) const {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (int i = static_cast<int>(patterns_.size()) - 1; i > after; --i) {
    const Pattern& pat = patterns_[static_cast<size_t>(i)];
    if (pat.mustBeDir && !isDir) continue;
    bool hit = pat.baseName ? WildMatch(pat.glob, base, false) : WildMatch(pat.glob, path, true);
    if (hit) return i;
  }
  return after;
}

int GitIgnore::LastLineAbove(std::string_view relPath) const {
  int line = -1;
  for (size_t pos = relPath.find('/'); pos != std::string_view::npos; pos = relPath.find('/', pos + 1)) {
    line = LastMatchingLine(relPath.substr(0, pos), true, line);
  }
  return line;
}

bool GitIgnore::Matches(std::string_view relPath, bool isDir) const {
  if (patterns_.empty() || relPath.empty()) return false;
  return Ignores(LastMatchingLine(relPath, isDir, LastLineAbove(relPath)));
}

namespace {

// Whether a path line could match some path below the folder. Without "**"
// (and without escapes or classes, which could hide a "/"), each element of
// the line matches exactly one element of a path, so only a line longer than
// the folder whose leading elements match the folder's can.
bool PathLineMayMatchBelow(std::string_view glob, std::string_view folder) {
  if (glob.find("**") != std::string_view::npos || glob.find_first_of("\\[") != std::string_view::npos) return true;
  while (true) {
    size_t gs = glob.find('/'), fs = folder.find('/');
    if (gs == std::string_view::npos) return false;  // the line ends at or above the folder's depth
    if (!WildMatch(glob.substr(0, gs), folder.substr(0, fs), true)) return false;
    glob.remove_prefix(gs + 1);
    if (fs == std::string_view::npos) return true;
    folder.remove_prefix(fs + 1);
  }
}

}  // namespace

bool GitIgnore::MayReincludeBelow(std::string_view folder, int line) const {
  for (size_t i = static_cast<size_t>(line + 1); i < patterns_.size(); ++i) {
    const Pattern& pat = patterns_[i];
    if (!pat.negate) continue;
    // A name line matches the last element at any depth.
    if (pat.baseName || PathLineMayMatchBelow(pat.glob, folder)) return true;
  }
  return false;
}

}  // namespace kestro::archiver
