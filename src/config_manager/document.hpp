// Reading and writing the store's documents: YAML and JSON text to a JSON
// value tree and back, with the store's key and quoting rules.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "model/errors.hpp"

namespace kestro::config_manager {

// The largest settings file, property file or manifest that is read: far
// beyond any real one, small enough to hold in memory.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t(16) << 20;

// Parses YAML text whose top level must be a mapping (an empty text is an
// empty mapping). Scalars get the types a YAML reader resolves: quoted
// scalars stay text. Top-level keys come back in lower case.
// An alias to a node that contains it, and nesting deeper than
// util::kMaxNesting, are refused with an error.
Result<nlohmann::json> ParseYAMLDocument(const std::string& text);

// Parses JSON text whose top level must be an object. Top-level keys come
// back in lower case. Integers keep their exact value within 64 bits.
Result<nlohmann::json> ParseJSONDocument(const std::string& text);

// Block-style YAML: keys sorted by name, one line per scalar, texts that
// would read as another type quoted; "{}\n" for an empty mapping.
std::string EmitYAML(const nlohmann::json& doc);

// True when a plain YAML scalar with this text would read as something
// other than a text.
bool YAMLPlainIsNonString(const std::string& s);

// The JSON text with "<", ">" and "&" written as \u003c, \u003e, \u0026;
// every other character, U+2028 and U+2029 included, stays UTF-8.
std::string EscapeHTMLInJSON(const std::string& dumped);

// Every object key in lower case, at every level.
nlohmann::json LowerKeysDeep(const nlohmann::json& v);

}  // namespace kestro::config_manager
