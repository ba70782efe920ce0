// The blueprint manifest kestro.json.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/errors.hpp"

namespace kestro::config_manager {

struct Repository {
  std::string Type;  // "type", always written; the system writes "git"
  std::string URL;   // "url", always written
};

struct Native {
  std::string Type;  // "type"
  std::string Path;  // "path"
};

struct Package {
  std::string Path;     // omitted when empty
  std::string Name;     // omitted when empty
  std::string Version;  // omitted when empty
  // Input values of the nested blueprint; written as null when absent.
  // Numbers read from the file may be raw numbers (json_text.hpp): write
  // them with DumpJSON, not nlohmann's dump().
  std::optional<nlohmann::json> Properties;
};

// The supported native types, in order. Compared exactly.
inline const std::vector<std::string> kSupportedNativeTypes = {"terraform", "opentufo"};

struct KestroConfig {
  std::string Author;
  std::string Name;
  std::string Description;
  std::string Licence;  // key "licence"
  std::string Version;
  std::optional<config_manager::Repository> Repository;
  std::vector<Package> Packages;
  std::optional<config_manager::Native> Native;

  // Null when the record may be published; else the first rule it breaks.
  Err IsValid() const;
  // The record form: record member order, four-space indent, no final newline.
  Result<std::string> ToPrettyJson() const;
};

// The record values as set into the store (record member order and
// omission rules), for Set("packages", …), Set("native", …), Set("repository", …).
nlohmann::ordered_json ToOrderedJson(const Package& p);
nlohmann::ordered_json ToOrderedJson(const std::vector<Package>& ps);
nlohmann::ordered_json ToOrderedJson(const Native& n);
nlohmann::ordered_json ToOrderedJson(const Repository& r);
// The whole record in the record form's member order and omission rules.
nlohmann::ordered_json ToOrderedJson(const KestroConfig& c);

// Decodes a manifest document (top-level keys in lower case) into a new
// record: members matched without regard to letter case, unknown members
// ignored, texts taken leniently (a number reads as its text). Numbers inside
// `properties` keep their exact text (see json_text.hpp). The error lists
// every member that could not be decoded.
Result<KestroConfig> DecodeKestroConfig(const nlohmann::json& doc);

}  // namespace kestro::config_manager
