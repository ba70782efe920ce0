// The one depth limit for documents that come from outside: the settings
// file, property files, kestro.json, and the JSON and XML answers of the
// services. Values are walked recursively (copied, compared, written back),
// so a document nested deeper than this is refused where it is read.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestro::util {

inline constexpr std::size_t kMaxNesting = 100;

// Whether the arrays and objects of a JSON text nest at most `limit` levels
// deep. Brackets inside strings do not count; the text need not be valid
// JSON (the parser that follows judges that).
bool JSONNestingWithin(std::string_view text, std::size_t limit = kMaxNesting);

}  // namespace kestro::util
