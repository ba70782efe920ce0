/*
 * Lays out a table in two passes over the rows: the first finds each column's widest cell, the
 * second writes the cells and their padding.
 */
#include "util/table.hpp"

#include <algorithm>

namespace kestro::util {

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // C0, C1 and F5 to FF start no valid sequence, so they get 0.
    size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    i += ok ? len : 1;  // a byte that starts no valid sequence counts as one character
  }
  return n;
}

std::string FormatTable(const std::vector<std::vector<std::string>>& rows, LastCell last) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    if (row.size() > width.size()) width.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (auto& w : width) w += 3;
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (last == LastCell::AsIs && i + 1 == row.size()) break;
      size_t chars = CharCount(row[i]);
      // A cell never has more characters than bytes, so at least three blanks follow. If "é" is
      // the widest cell, its width is 2 + 3 = 5 and it gets four blanks.
      if (chars < width[i]) out.append(width[i] - chars, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace kestro::util
