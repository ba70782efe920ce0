// How much room text takes on a terminal, in display cells: most characters
// take one cell, East Asian wide characters and emoji two, combining marks
// and escape sequences none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestro::term {

// The cells of one code point: 0, 1 or 2.
int CodePointCells(char32_t cp);

// The cells of a line of UTF-8 text (no line feeds); escape sequences of the
// form ESC [ … final byte count as nothing.
size_t TextCells(std::string_view text);

// The line cut so that it takes at most maxCells cells. A cut line ends in
// "…" (which takes the last cell) and, when the line set colours, in a reset
// of them, so nothing after it is painted. Escape sequences and UTF-8
// sequences are never split. cells receives the cells of the result.
std::string CutToCells(std::string_view line, size_t maxCells, size_t& cells);

}  // namespace kestro::term
