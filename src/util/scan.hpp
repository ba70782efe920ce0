// Small pattern checks written as scans. std::regex (libstdc++) recurses once
// per repeated character, so a long enough text — a value in a settings
// file, a tag from GitHub, an argument — overflows the stack; these run in
// constant stack space.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestro::util::scan {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAlnum(char c) { return IsDigit(c) || IsAlpha(c); }
inline bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Takes the longest run of characters satisfying pred from the front of s;
// returns its length.
template <typename Pred>
size_t Take(std::string_view& s, Pred pred) {
  size_t n = 0;
  while (n < s.size() && pred(s[n])) ++n;
  s.remove_prefix(n);
  return n;
}

// Takes c from the front of s when it is there.
inline bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// digits "." digits "." digits at the front of s; with noLeadingZero, "0"
// or a number not starting with 0 in each place.
inline bool TakeTriple(std::string_view& s, bool noLeadingZero = false) {
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && !TakeChar(s, '.')) return false;
    std::string_view before = s;
    size_t n = Take(s, IsDigit);
    if (n == 0) return false;
    if (noLeadingZero && n > 1 && before.front() == '0') return false;
  }
  return true;
}

// One or more characters of [0-9A-Za-z-].
inline bool TakeIdentifier(std::string_view& s) {
  return Take(s, [](char c) { return IsAlnum(c) || c == '-'; }) > 0;
}

}  // namespace kestro::util::scan
