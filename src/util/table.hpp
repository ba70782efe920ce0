// Plain-text tables without a header row: every column left-aligned and
// padded to the longest value of that column plus three. Widths are measured
// in bytes, padding is counted in characters, so a column holding non-ASCII
// text comes out a little narrower on screen: the layout users' scripts of
// the catalogue commands already parse.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::util {

// Number of characters (UTF-8 code points) in s; a byte that starts no valid
// sequence counts as one, as a terminal shows one replacement character for it.
size_t CharCount(std::string_view s);

// Whether the last cell of a row is padded like the others, or written as it
// is (a mark after the columns, which needs no trailing blanks).
enum class LastCell { Padded, AsIs };

// Each row one line ending in "\n"; rows may differ in length.
std::string FormatTable(const std::vector<std::vector<std::string>>& rows, LastCell last = LastCell::Padded);

// The same table given cell by cell, appended to out, every row `columns`
// long: no copy of the cells is kept (rows of a hundred thousand records
// once took more memory than the records). cell gives a cell's text, in
// scratch when it is made for the asking; it is asked twice for each cell.
using Cell = std::function<std::string_view(size_t row, size_t column, std::string& scratch)>;
void AppendTable(std::string& out, size_t rows, size_t columns, const Cell& cell, LastCell last = LastCell::Padded);

}  // namespace kestro::util
