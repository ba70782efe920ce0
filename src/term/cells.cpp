/*
 * Measures and cuts UTF-8 text by display cells. NextPiece splits a line into escape sequences and
 * characters, asking CodePointCells for a character's width; TextCells sums the widths, and
 * CutToCells copies whole pieces until the next would not fit. Both loops advance by Piece::len,
 * so NextPiece must return a length of at least 1 for every position inside the text.
 */
#include "term/cells.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kestro::term {

namespace {

using Range = std::pair<char32_t, char32_t>;

// Combining marks, zero-width spaces and joiners, variation selectors.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x2028, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF},   {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0x1F3FB, 0x1F3FF}, {0xE0000, 0xE01EF},
};

// East Asian wide and fullwidth characters, and the symbols that terminals
// draw as two-cell emoji. Sorted, not overlapping.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <size_t N>
bool In(const Range (&table)[N], char32_t cp) {
  // upper_bound finds the first range starting after cp, so only the one before it can hold cp;
  // this needs a sorted table without overlaps. For 0x231B in kWide it stops at 0x2329, and the
  // previous range, ending at 0x231B, matches.
  auto it =
      std::upper_bound(std::begin(table), std::end(table), cp, [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(table) && cp <= std::prev(it)->second;
}

// One piece of a line: an escape sequence, or one character.
struct Piece {
  size_t len = 0;
  int cells = 0;
  bool escape = false;
};

Piece NextPiece(std::string_view s, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  Piece p;
  unsigned char b = byte(at);
  if (b == 0x1B) {
    p.escape = true;
    size_t i = at + 1;
    if (i < s.size() && s[i] == '[') {
      // Steps over "[" first, since its value 0x5B lies in the final-byte range 0x40 to 0x7E and
      // would end the scan at once.
      ++i;
      while (i < s.size() && (byte(i) < 0x40 || byte(i) > 0x7E)) ++i;
      p.len = std::min(s.size(), i + 1) - at;
    } else {
      p.len = std::min(s.size(), at + 2) - at;
    }
    return p;
  }
  size_t need = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (need == 0 || at + need > s.size()) {  // a stray byte: terminals show one replacement cell
    p.len = 1;
    p.cells = 1;
    return p;
  }
  // Keeps the payload bits of the lead byte: for C3 A9, 0xC3 & 0x1F is 3, and the loop makes (3 <<
  // 6) | 0x29 = 0xE9.
  char32_t cp = need == 1 ? b : need == 2 ? (b & 0x1F) : need == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < need; ++k) {
    // A broken sequence gives up only its lead byte; the bytes after it are examined afresh, so an
    // ordinary character among them is still measured.
    if ((byte(at + k) & 0xC0) != 0x80) {
      p.len = 1;
      p.cells = 1;
      return p;
    }
    cp = (cp << 6) | (byte(at + k) & 0x3F);
  }
  p.len = need;
  p.cells = CodePointCells(cp);
  return p;
}

}  // namespace

int CodePointCells(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (cp < 0x300) return 1;
  // kZero goes first because 0x1F3FB to 0x1F3FF also lie inside a kWide range.
  if (In(kZero, cp)) return 0;
  return In(kWide, cp) ? 2 : 1;
}

size_t TextCells(std::string_view text) {
  size_t cells = 0;
  for (size_t at = 0; at < text.size();) {
    Piece p = NextPiece(text, at);
    cells += static_cast<size_t>(p.cells);
    at += p.len;
  }
  return cells;
}

std::string CutToCells(std::string_view line, size_t maxCells, size_t& cells) {
  cells = TextCells(line);
  if (cells <= maxCells) return std::string(line);
  // Room for the ellipsis, which takes one cell.
  size_t room = maxCells == 0 ? 0 : maxCells - 1;
  std::string out;
  size_t used = 0;
  bool painted = false;
  for (size_t at = 0; at < line.size();) {
    Piece p = NextPiece(line, at);
    if (p.escape) {
      out.append(line.substr(at, p.len));
      painted = true;
    } else {
      // With maxCells 4 and three two-cell characters, room is 3: the first fits, the second would
      // reach 4, so the result is one character and the ellipsis, 3 cells. Zero-cell pieces still
      // pass when the room is full, which keeps a combining mark with its base.
      if (used + static_cast<size_t>(p.cells) > room) break;
      out.append(line.substr(at, p.len));
      used += static_cast<size_t>(p.cells);
    }
    at += p.len;
  }
  if (maxCells > 0) {
    out += "\u2026";
    ++used;
  }
  if (painted) out += "\x1b[0m";
  cells = used;
  return out;
}

}  // namespace kestro::term
