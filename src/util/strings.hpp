#pragma once
// Text helpers that every layer may use. Header names, URL schemes, digests and keys are
// ASCII by protocol, so these fold ASCII letters only: the user's locale must never change
// how a protocol token compares, and bytes of UTF-8 text pass through untouched.

#include <string>
#include <string_view>

namespace kestro::util {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string AsciiLower(std::string s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix);
// Two lower-case hex digits per byte.
std::string HexLower(std::string_view bytes);
// Strips white space from both ends: ASCII's and the other Unicode spaces (no-break space,
// the em and ideographic spaces, …), which a typed or pasted answer may carry.
std::string TrimSpace(std::string_view s);

}  // namespace kestro::util
