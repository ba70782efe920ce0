/*
 * Compares, encodes, trims and checks text byte by byte. TrimSpace recognises white space by its
 * encoded bytes through SpaceAt, forwards from the start and through SpaceBefore from the end.
 * ValidUtf8 and EscapeControls step through text by the length SequenceAt returns, where 0 marks a
 * byte that starts no well-formed sequence.
 */
#include "util/strings.hpp"

namespace kestro::util {

std::string AsciiLower(std::string s) {
  for (auto& c : s) c = AsciiLower(c);
  return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char shifted right would give a negative index; 0xAF yields "a"
  // from the high half and "f" from the low.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void AppendPercentEscape(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kDigits[c >> 4]);
  out.push_back(kDigits[c & 15]);
}

std::string PercentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // NUL is escaped as %00 even when keep holds it. keep is tested before spaceAsPlus, so a space
    // listed there stays a space.
    if (IsUnreserved(c) || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace, bool lenient) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" at the end fails here, and s[i + 2] is read
      // only after a valid first digit. "%2F" gives 2 * 16 + 15 = 47, a slash.
      int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
      int lo = hi >= 0 ? HexDigit(s[i + 2]) : -1;
      if (lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
      } else if (lenient) {
        // Only the percent sign is copied; the next characters take their own turns, so "%%41"
        // becomes "%A".
        out.push_back('%');
      } else {
        return std::nullopt;
      }
    } else if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

namespace {

// Length of the white-space character starting at s[i], 0 when none.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // A position past the end reads as 0, which matches no pattern below, so a truncated sequence is
  // not white space.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of a white-space character ending at s[end-1], 0 when none.
size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    // The length must match exactly, so that the character ends right at end: for E3 80 80,
    // lengths 1 and 2 yield 0 and length 3 matches.
    if (SpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = SpaceAt(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    size_t n = SpaceBefore(s.substr(0, e), e);
    if (!n) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlong form, no
// surrogate, nothing past U+10FFFF), or 0.
size_t SequenceAt(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  if (b < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 are left out, since they could only begin overlong forms. The narrowed second-byte
  // ranges below do the same work: E0 from A0 keeps out values under U+0800, ED up to 9F the
  // surrogates, F0 from 90 values under U+10000, and F4 up to 8F those past U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = SequenceAt(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string EscapeControls(std::string_view s, LineBreaks lineBreaks) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // Has to come before the control branch, which would turn a kept line feed into "^J".
    if (b == '\n' && lineBreaks == LineBreaks::Keep) {
      out.push_back('\n');
      ++i;
    } else if (b < 0x20 || b == 0x7F) {
      out.push_back('^');
      // ESC, 0x1B, becomes 0x5B and so "^[". DEL is 0x7F, where adding 0x40 would leave ASCII,
      // hence the "?".
      out.push_back(b == 0x7F ? '?' : static_cast<char>(b + 0x40));
      ++i;
    } else if (size_t len = SequenceAt(s, i); len == 0) {
      out += "\uFFFD";
      ++i;
    } else if (len == 2 && b == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // U+0080 to U+009F, encoded as C2 80 to C2 9F, fold onto the same characters as the low
      // controls: C2 9B gives 0x5B, "^[" like ESC.
      out.push_back('^');
      out.push_back(static_cast<char>(static_cast<unsigned char>(s[i + 1]) - 0x80 + 0x40));
      i += 2;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace kestro::util
