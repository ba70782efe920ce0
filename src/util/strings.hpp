#pragma once
// Text helpers that every layer may use. Header names, URL schemes, digests and keys are
// ASCII by protocol, so these fold ASCII letters only: the user's locale must never change
// how a protocol token compares, and bytes of UTF-8 text pass through untouched.

#include <optional>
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

// The value of an ASCII hex digit, -1 for any other character.
int HexDigit(char c);
// RFC 3986's unreserved characters: ASCII letters and digits, "-", ".", "_" and "~".
bool IsUnreserved(unsigned char c);
// Appends "%XX", the byte in upper-case hex.
void AppendPercentEscape(std::string& out, unsigned char c);
// Percent-encoding: unreserved characters and those of `keep` stay, every other byte is escaped;
// with `spaceAsPlus` (form encoding) a space becomes "+".
std::string PercentEncode(std::string_view s, std::string_view keep = {}, bool spaceAsPlus = false);
// Decodes "%XX" escapes and, with `plusIsSpace`, "+" as a space. An escape that is not two hex
// digits gives nothing, unless `lenient`, which keeps such an escape as it stands.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace, bool lenient = false);

// Text from outside (a platform answer, an error body, a name in a record) as it may be shown
// on a terminal: every control character in caret notation, as gh shows them ("^[" for ESC,
// "^M" for CR, "^G" for BEL, "^@" for NUL, "^?" for DEL, the C1 controls U+0080 to U+009F
// like the C0 control seven bits below them: "^[" for U+009B), and every byte that starts no
// valid UTF-8 sequence as U+FFFD. Raw, such text could clear the screen, erase and rewrite
// what was printed, make links or write the clipboard. Line breaks become "^J" as well,
// unless kept: for a message whose own lines are ours, such as an error's text.
enum class LineBreaks { Escape, Keep };
std::string EscapeControls(std::string_view s, LineBreaks lineBreaks = LineBreaks::Escape);

// Whether the text is well-formed UTF-8 (RFC 3629: no overlong form, no surrogate, nothing
// past U+10FFFF).
bool ValidUtf8(std::string_view s);

}  // namespace kestro::util
