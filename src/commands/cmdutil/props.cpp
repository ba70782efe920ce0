#include "commands/cmdutil/props.hpp"

#include "config_manager/json_text.hpp"
#include "logger/logger.hpp"
#include "util/strings.hpp"

namespace kestro::commands::cmdutil {

Result<nlohmann::json> getProperties(Factory& f, const std::string& propsFile, const std::string& propsJSON) {
  nlohmann::json out = nlohmann::json::object();
  if (!propsFile.empty()) {
    // Bind, read and take the settings as one unit: the callback server may
    // use the same store from its own thread.
    auto lk = f.cfgManager->Lock();
    f.cfgManager->SetConfigFile(propsFile);
    if (Err e = f.cfgManager->ReadConfig()) {
      logger::Error("ReadInConfig", e);
      return Fail(model::Wrapf(e, "error reading props file: {}", e));
    }
    nlohmann::json all = f.cfgManager->AllSettings();
    if (all.is_object()) out = std::move(all);
  }

  if (!propsJSON.empty()) {
    auto parsedOr = config_manager::ParseJSONText(propsJSON);
    Err perr = ErrOf(parsedOr);
    nlohmann::json parsed = parsedOr ? std::move(*parsedOr) : nlohmann::json();
    // A JSON null leaves the map as it is; anything else must be an object.
    if (!perr && !parsed.is_object() && !parsed.is_null()) {
      perr = model::Errorf("expected a JSON object, got {}", parsed.is_array()     ? "an array"
                                                             : parsed.is_string()  ? "a text"
                                                             : parsed.is_boolean() ? "true or false"
                                                                                   : "a number");
    }
    if (perr) {
      f.Print("☓ failed to parse provided props JSON:\n");
      f.Print("  " + util::EscapeControls(perr->Error(), util::LineBreaks::Keep) + "\n");
      f.Print("\n");
      f.Print("Expecting 'STRING', 'NUMBER', 'NULL', 'TRUE', 'FALSE', '{', '[', got 'undefined'\n");
      logger::Error("Unmarshal", perr);
      return Fail(model::Wrapf(perr, "unmarshalling props JSON: {}", perr));
    }
    if (parsed.is_object()) {
      for (auto it = parsed.begin(); it != parsed.end(); ++it) out[it.key()] = it.value();
    }
  }
  return out;
}

namespace {

// digits "." digits "." digits, nothing else.
bool IsTripleVersion(std::string_view v) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    if (++groups == 3) return i == v.size();
    if (i >= v.size() || v[i] != '.') return false;
    ++i;
  }
}

}  // namespace

void extractPackageAndVersion(const std::string& ref, std::string& name, std::string& version) {
  // Written out rather than as a regular expression: std::regex recurses per
  // character and overflows the stack on a long reference. A version counts
  // only at the very end, after the last "@" of the last line; the name is
  // that line up to the "@". Without a version the name is the first line.
  size_t lineStart = ref.rfind('\n');
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  std::string_view line = std::string_view(ref).substr(lineStart);
  size_t at = line.rfind('@');
  if (at != std::string_view::npos && IsTripleVersion(line.substr(at + 1))) {
    name = std::string(line.substr(0, at));
    version = std::string(line.substr(at + 1));
    return;
  }
  name = ref.substr(0, ref.find('\n'));
  version.clear();
}

Err checkPackageVersion(const std::string& ref) {
  // An "@" that starts the reference, or that an owner's "/" follows, is no
  // version separator; any other last "@" is, and what follows it must be a
  // version. Without this check "name@abc" is taken whole as a name that the
  // catalogue lacks.
  size_t at = ref.rfind('@');
  if (at == std::string::npos || at == 0 || ref.find('/', at) != std::string::npos) return nullptr;
  std::string_view version = std::string_view(ref).substr(at + 1);
  if (IsTripleVersion(version)) return nullptr;
  if (version.empty()) return model::Errorf("no version after \"@\" in `{}`", ref);
  return model::Errorf("invalid version `{}` in `{}`: a version is three numbers, such as 1.2.3", version, ref);
}

}  // namespace kestro::commands::cmdutil
