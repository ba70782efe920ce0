#include "util/table.hpp"

#include <algorithm>

namespace kestro::util {

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80                   ? 1
                 : (b >= 0xC2 && b <= 0xDF) ? 2
                 : (b >= 0xE0 && b <= 0xEF) ? 3
                 : (b >= 0xF0 && b <= 0xF4) ? 4
                                            : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    i += ok ? len : 1;  // a byte that starts no valid sequence counts as one character
  }
  return n;
}

namespace {

// rowSize(r) cells in row r; cell(r, i, scratch) the text of one. The text
// is made in room taken once at its size: grown by doubling, a large table
// took half as much again while it moved into a larger block.
template <typename RowSize, typename CellOf>
void Append(std::string& out, size_t rows, RowSize rowSize, CellOf cell, LastCell last) {
  std::vector<size_t> width;
  // Per column, of the cells that are padded: how many, their bytes less
  // their characters (a cell takes its width plus that).
  std::vector<size_t> padded, extra;
  size_t unpadded = 0;  // bytes of the last cells left as they are
  std::string scratch;
  for (size_t r = 0; r < rows; ++r) {
    size_t n = rowSize(r);
    if (n > width.size()) {
      width.resize(n, 0);
      padded.resize(n, 0);
      extra.resize(n, 0);
    }
    for (size_t i = 0; i < n; ++i) {
      std::string_view text = cell(r, i, scratch);
      width[i] = std::max(width[i], text.size());
      if (last == LastCell::AsIs && i + 1 == n) {
        unpadded += text.size();
      } else {
        ++padded[i];
        extra[i] += text.size() - CharCount(text);
      }
    }
  }
  for (auto& w : width) w += 3;
  // A cell's characters never reach its column's width (the longest cell's
  // bytes and three more), so each padded cell takes exactly that width
  // plus its bytes beyond its characters.
  size_t size = out.size() + rows + unpadded;
  for (size_t i = 0; i < width.size(); ++i) size += padded[i] * width[i] + extra[i];
  out.reserve(size);
  for (size_t r = 0; r < rows; ++r) {
    size_t n = rowSize(r);
    for (size_t i = 0; i < n; ++i) {
      std::string_view text = cell(r, i, scratch);
      out += text;
      if (last == LastCell::AsIs && i + 1 == n) break;
      size_t chars = CharCount(text);
      if (chars < width[i]) out.append(width[i] - chars, ' ');
    }
    out += '\n';
  }
}

}  // namespace

std::string FormatTable(const std::vector<std::vector<std::string>>& rows, LastCell last) {
  std::string out;
  Append(
      out, rows.size(), [&](size_t r) { return rows[r].size(); },
      [&](size_t r, size_t i, std::string&) { return std::string_view(rows[r][i]); }, last);
  return out;
}

void AppendTable(std::string& out, size_t rows, size_t columns, const Cell& cell, LastCell last) {
  Append(
      out, rows, [columns](size_t) { return columns; }, cell, last);
}

}  // namespace kestro::util
