// JSON text that keeps numbers exactly as they stood in the file.
//
// nlohmann keeps every integer that fits in 64 bits exactly, and writes a
// double back in its shortest round-trip form. A number whose text that
// round trip would change (an integer beyond 64 bits, 1.50, 1e3, a decimal
// with more digits than a double holds) is carried as a "raw number": a
// binary value of subtype kRawNumberSubtype holding the number's text. Text
// parsed from JSON never yields binary values, so the marker cannot clash
// with real data. DumpJSON writes a raw number back verbatim; code that
// only moves values around (merging property maps) needs no special case.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "model/errors.hpp"

namespace kestro::config_manager {

inline constexpr std::uint8_t kRawNumberSubtype = 0x6e;

bool IsRawNumber(const nlohmann::json& v);
bool IsRawNumber(const nlohmann::ordered_json& v);
// The number's text for a raw number; empty otherwise.
std::string RawNumberText(const nlohmann::json& v);
nlohmann::json MakeRawNumber(const std::string& text);

// Parses JSON text; numbers whose text a double or 64-bit integer would not
// reproduce become raw numbers. Errors are written for the user (where the
// text went wrong); nesting deeper than util::kMaxNesting is refused.
Result<nlohmann::json> ParseJSONKeepingNumbers(const std::string& text);

// Parses JSON text as nlohmann does (numbers as 64-bit integers or doubles),
// with the same error texts and depth limit.
Result<nlohmann::json> ParseJSONText(std::string_view text);

// "invalid JSON at line 1, column 2: unexpected 'b'" for the character at
// the parser's position (1-based, as nlohmann counts).
std::string JSONSyntaxError(std::string_view text, std::size_t position);

// Serialises with the given indent (in spaces; negative = compact), object
// members in container order, strings in UTF-8 (invalid bytes replaced by
// U+FFFD), raw numbers verbatim, no final newline. Empty objects and arrays
// are written "{}" and "[]". Fails on NaN or infinity, which JSON cannot hold.
Result<std::string> DumpJSON(const nlohmann::json& v, int indent);
Result<std::string> DumpJSON(const nlohmann::ordered_json& v, int indent);

}  // namespace kestro::config_manager
