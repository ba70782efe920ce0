// Plain-text tables without a header row: every column left-aligned and
// padded to the longest value of that column plus three. Widths are measured
// in bytes, padding is counted in characters, so a column holding non-ASCII
// text comes out a little narrower on screen: the layout users' scripts of
// the catalogue commands already parse.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::term {

// Number of characters (UTF-8 code points) in s; a stray byte counts as one.
size_t CharCount(std::string_view s);

// Each row one line ending in "\n"; rows may differ in length.
std::string FormatTable(const std::vector<std::vector<std::string>>& rows);

}  // namespace kestro::term
