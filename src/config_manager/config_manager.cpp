#include "config_manager/config_manager.hpp"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

#include "config_manager/document.hpp"
#include "config_manager/json_text.hpp"
#include "helpers/helpers.hpp"
#include "platform/files.hpp"
#include "platform/fs_path.hpp"
#include "platform/platform.hpp"
#include "util/scope_guard.hpp"
#include "util/strings.hpp"

namespace kestro::config_manager {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

std::chrono::milliseconds EnvConfig::GetStatusIntervalDuration() const {
  // Sets a floor of 1.5 seconds, which also covers zero and negative settings: 200 gives 1500 ms,
  // 2000 stays 2000 ms.
  if (StatusInterval < 1500) return std::chrono::milliseconds(1500);
  return std::chrono::milliseconds(StatusInterval);
}

namespace {

// What a value is, in the words of a settings file.
std::string KindText(const json& v) {
  if (v.is_object()) return "a mapping";
  if (v.is_array()) return "a list";
  if (v.is_string()) {
    std::string t = v.get<std::string>();
    if (t.size() > 60) {
      // Cuts on bytes but steps back over UTF-8 continuation bytes. If a two-byte character fills
      // bytes 56 and 57, the cut moves to 56 and the character is dropped whole.
      size_t cut = 57;
      while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
      t = t.substr(0, cut) + "…";
    }
    return fmt::format("\"{}\"", t);
  }
  // The replace handler keeps invalid UTF-8 from throwing while an error message is being built.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string FormatFloat(double d) { return fmt::format("{}", d); }

Err DecodeString(const std::string& key, const json& v, std::string& out) {
  if (v.is_null()) {
    out.clear();
  } else if (v.is_string()) {
    out = v.get<std::string>();
  } else if (v.is_boolean()) {
    // One character assigned as such: GCC 12 warns (-Wstringop-overflow, a
    // false positive) when it inlines the assignment of either literal.
    out.assign(1, v.get<bool>() ? '1' : '0');
  } else if (v.is_number_unsigned()) {  // before is_number_integer, which holds for it too
    out = std::to_string(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    out = std::to_string(v.get<int64_t>());
  } else if (v.is_number_float()) {
    out = FormatFloat(v.get<double>());
  } else {
    return model::Errorf("{}: expected a text, got {}", key, KindText(v));
  }
  return nullptr;
}

// Numbers count as true unless zero, and null or an empty text is false. Texts must match one of
// the listed spellings exactly, so "yes" and "tRUE" are errors.
Err DecodeBool(const std::string& key, const json& v, bool& out) {
  if (v.is_null()) {
    out = false;
  } else if (v.is_boolean()) {
    out = v.get<bool>();
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    out = v.get<int64_t>() != 0;
  } else if (v.is_number_float()) {
    out = v.get<double>() != 0;
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
      out = false;
    } else if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
      out = true;
    } else {
      return model::Errorf("{}: expected true or false, got {}", key, KindText(v));
    }
  } else {
    return model::Errorf("{}: expected true or false, got {}", key, KindText(v));
  }
  return nullptr;
}

// A number beyond what the record holds is no reason to refuse the whole
// file (every command reads it at start-up): it counts as the largest or
// smallest whole number, which whatever uses the setting bounds anyway.
Err DecodeInt(const std::string& key, const json& v, int64_t& out) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  if (v.is_null()) {
    out = 0;
  } else if (v.is_boolean()) {
    out = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_unsigned()) {  // before is_number_integer, which holds for it too
    uint64_t u = v.get<uint64_t>();
    out = u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    out = v.get<int64_t>();
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return model::Errorf("{}: expected a whole number, got {}", key, FormatFloat(d));
    if (d >= 9.2233720368547758e18) {
      out = kMax;
    } else if (d <= -9.2233720368547758e18) {
      out = kMin;
    } else {
      out = static_cast<int64_t>(d);
    }
  } else if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (s.empty()) {
      out = 0;
      return nullptr;
    }
    std::string digits = s;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      neg = digits[0] == '-';
      digits = digits.substr(1);
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits = digits.substr(2);
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
      base = 8;
      digits = digits.substr(2);
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
      base = 2;
      digits = digits.substr(2);
    } else if (digits.size() > 1 && digits[0] == '0') {
      base = 8;
      digits = digits.substr(1);
    }
    errno = 0;
    char* end = nullptr;
    long long n = digits.empty() ? 0 : std::strtoll(digits.c_str(), &end, base);
    bool bad = digits.empty() || !end || *end != '\0' || digits[0] == '-' || digits[0] == '+' || digits[0] == ' ';
    if (bad) return model::Errorf("{}: expected a whole number, got {}", key, KindText(v));
    if (errno == ERANGE) {
      out = neg ? kMin : kMax;
    } else {
      out = neg ? -n : n;
    }
  } else {
    return model::Errorf("{}: expected a whole number, got {}", key, KindText(v));
  }
  return nullptr;
}

const char* kKnownExtensions[] = {"json", "toml", "yaml",   "yml", "properties", "props",
                                  "prop", "hcl",  "dotenv", "env", "ini"};

}  // namespace

// Goes through all the fields before failing, so one message names every bad setting, joined with
// "; ".
Result<EnvConfig> DecodeEnvConfig(const json& settings) {
  EnvConfig out;
  std::vector<std::string> errs;
  auto take = [&](const char* key, auto& field, auto decode) {
    auto it = settings.find(key);
    // A missing key keeps the field's default from EnvConfig, while a key present with null is
    // decoded and clears the field.
    if (it == settings.end()) return;
    if (Err e = decode(key, *it, field)) errs.push_back(e->Error());
  };
  take("token", out.Token, DecodeString);
  take("port", out.Port, DecodeString);
  take("telemetry", out.Telemetry, DecodeBool);
  take("userid", out.UserID, DecodeString);
  take("autoupdate", out.AutoUpdate, DecodeBool);
  take("log", out.Log, DecodeBool);
  take("rolearnid", out.RoleArnId, DecodeString);
  take("accountid", out.AccountId, DecodeString);
  take("cloudformationstackid", out.CloudFormationStackId, DecodeString);
  take("statusinterval", out.StatusInterval, DecodeInt);
  if (errs.empty()) return out;
  std::string text;
  for (const auto& e : errs) text += (text.empty() ? "" : "; ") + e;
  return Fail(model::New(text));
}

// Set values replace whole top-level members; a mapping from the file is not merged with one set
// under the same key.
json vCfg::Merged() const {
  json out = v.file.is_object() ? v.file : json::object();
  for (const auto& [k, val] : v.set) out[k] = json(val);
  return out;
}

json vCfg::AllSettings() {
  auto lk = Lock();
  return LowerKeysDeep(Merged());
}

// Follows a dotted key one level at a time without regard to ASCII case: "Server.Port" looks for
// "server" and then "port" inside it. A missing part, or a step into something that is not a
// mapping, gives nullopt.
std::optional<json> vCfg::Get(const std::string& key) {
  auto lk = Lock();
  json cur = Merged();
  std::string k = util::AsciiLower(key);
  size_t start = 0;
  while (true) {
    size_t dot = k.find('.', start);
    std::string part = k.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!cur.is_object()) return std::nullopt;
    json next;
    bool found = false;
    // The loop runs on after a match, so of two keys that differ only in case the last in key
    // order wins: "port" over "Port".
    for (auto it = cur.begin(); it != cur.end(); ++it) {
      if (util::AsciiLower(it.key()) == part) {
        next = it.value();
        found = true;
      }
    }
    if (!found) return std::nullopt;
    // next is a copy because the matched value lives inside cur, which is replaced here.
    cur = std::move(next);
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
}

// A single text is split at white space, so "a b" gives two items, while texts inside a list stay
// whole. Other list items come out as JSON text; a missing key or any other kind of value gives an
// empty list.
std::vector<std::string> vCfg::GetStringSlice(const std::string& key) {
  std::vector<std::string> out;
  auto val = Get(key);
  if (!val) return out;
  if (val->is_array()) {
    for (const auto& item : *val) {
      out.push_back(item.is_string() ? item.get<std::string>()
                                     : item.dump(-1, ' ', false, json::error_handler_t::replace));
    }
  } else if (val->is_string()) {
    std::istringstream ss(val->get<std::string>());
    std::string w;
    while (ss >> w) out.push_back(w);
  }
  return out;
}

bool vCfg::IsSet(const std::string& key) {
  auto val = Get(key);
  // A key that is present with a null value counts as set.
  return val.has_value();
}

// An explicitly set file is returned without checking that it exists. Otherwise the folders are
// tried in the order they were added, each with every extension before the next folder.
Result<std::string> vCfg::FindConfigFile() const {
  if (!v.configFile.empty()) return v.configFile;
  for (const auto& dir : v.paths) {
    for (const char* ext : kKnownExtensions) {
      std::string p = (platform::FsPath(dir) / platform::FsPath(v.name + "." + ext)).string();
      if (helpers::FileExists(p)) return p;
    }
  }
  std::string list;
  for (size_t i = 0; i < v.paths.size(); ++i) list += (i ? " " : "") + v.paths[i];
  return Fail(model::Errorf("Config File \"{}\" Not Found in \"[{}]\"", v.name.empty() ? "config" : v.name, list));
}

std::string vCfg::TypeFor(const std::string& path) const {
  // A type given through SetConfig overrides the extension, for reading as well as writing.
  if (!v.type.empty()) return v.type;
  std::string ext = platform::FsPath(path).extension().string();
  if (!ext.empty() && ext[0] == '.') ext = ext.substr(1);
  return util::AsciiLower(ext);
}

Err vCfg::ReadConfig() {
  auto lk = Lock();
  auto found = FindConfigFile();
  if (!found) return found.error();
  const std::string& path = *found;
  std::string type = TypeFor(path);
  if (type != "yaml" && type != "yml" && type != "json") {
    return model::Errorf("Unsupported Config Type \"{}\"", type);
  }
  auto read = platform::ReadFileCapped(path, kMaxDocumentBytes);
  if (!read) return read.error();
  const std::string& text = *read;
  auto doc = type == "json" ? ParseJSONDocument(text) : ParseYAMLDocument(text);
  // Which file, as the read errors name it: the user has to find and mend it.
  if (!doc) return model::Wrapf(doc.error(), "{}: {}", path, doc.error());
  v.file = std::move(*doc);
  return nullptr;
}

// Changes memory only; the file keeps its old value until one of the write methods runs.
void vCfg::Set(const std::string& key, const ordered_json& value) {
  auto lk = Lock();
  v.set[util::AsciiLower(key)] = value;
}

// Sets up two routes to the file: name and folder feed the search in FindConfigFile, which
// ReadConfig and WriteConfig use, while configFilePath_ is the fixed target of
// WriteOrOverwriteConfig. Folders add up over repeated calls, but the fixed path follows the
// latest one.
void vCfg::SetConfig(const std::string& name, const std::string& type, const std::string& folder) {
  auto lk = Lock();
  if (!name.empty()) v.name = name;
  if (!type.empty()) v.type = type;
  if (!folder.empty()) v.paths.push_back(folder);
  configFilePath_ = (platform::FsPath(folder) / platform::FsPath(name + "." + type)).string();
}

void vCfg::SetConfigFile(const std::string& path) {
  auto lk = Lock();
  if (!path.empty()) v.configFile = path;
}

Result<EnvConfig> vCfg::Unmarshal() {
  auto lk = Lock();
  return DecodeEnvConfig(Merged());
}

Result<std::string> vCfg::Serialize(const std::string& type) const {
  if (type == "json") {
    // Top-level members sorted by key; the store's own objects come out
    // sorted (json), values set from records keep their member order
    // (ordered_json). Raw numbers are written back verbatim.
    json file = v.file.is_object() ? v.file : json::object();
    // The map sorts the members from both layers together, and a set value replaces the file's
    // member of the same name.
    std::map<std::string, ordered_json> members;
    for (auto it = file.begin(); it != file.end(); ++it) members[it.key()] = ordered_json(it.value());
    for (const auto& [k, val] : v.set) members[k] = val;
    ordered_json doc = ordered_json::object();
    for (auto& [k, val] : members) doc[k] = std::move(val);
    auto text = DumpJSON(doc, 2);
    if (!text) return text;
    return EscapeHTMLInJSON(*text);
  }
  // Keys in lower case at every level, as they are read.
  if (type == "yaml" || type == "yml") return EmitYAML(LowerKeysDeep(Merged()));
  return Fail(model::Errorf("Unsupported Config Type \"{}\"", type));
}

Err vCfg::WriteTo(const std::string& path, bool mustNotExist) {
  std::string type = TypeFor(path);
  auto serialized = Serialize(type);
  if (!serialized) return serialized.error();
  const std::string& text = *serialized;
  // The settings file holds the access token: owner only, whatever the
  // umask. Other files keep the mode they have, or get 0644 narrowed by the
  // umask when new, as a file made by any other tool.
  if (platform::FsPath(path).filename() == "environment.yaml")
    return platform::WriteFileAtomic(path, text, 0600, mustNotExist);
  if (auto st = platform::StatFile(path, true)) return platform::WriteFileAtomic(path, text, st->mode, mustNotExist);
  return platform::WriteFileAtomic(path, text, 0644, mustNotExist, platform::FileMode::Umask);
}

Err vCfg::WriteConfig() {
  auto lk = Lock();
  auto path = FindConfigFile();
  if (!path) return path.error();
  return WriteTo(*path, false);
}

Err vCfg::WriteOrOverwriteConfig() {
  auto lk = Lock();
  if (configFilePath_.empty()) return model::New("config file path is not set");
  bool exists = helpers::FileExists(configFilePath_);
  // If no file was seen, the write is asked to insist on that, so one created in the meantime is
  // not silently replaced.
  return WriteTo(configFilePath_, !exists);
}

namespace {

Result<std::string> SettingsFolder() {
  auto home = platform::HomeDir();
  if (!home) return Fail(model::Wrapf(home.error(), "error get user home dir {}", home.error()));
  return (platform::FsPath(*home) / ".kestro").string();
}

}  // namespace

Err vCfg::PrepareEnv(bool load) {
  v = Store{};
  configFilePath_.clear();
  auto folder = SettingsFolder();
  if (!folder) return folder.error();
  SetConfig("environment", "yaml", *folder);
  if (!helpers::FileExists(configFilePath_)) {
    Err e = platform::WriteFileAtomic(configFilePath_, EmitYAML(json::object()), 0600, true);
    if (e && !helpers::FileExists(configFilePath_)) return e;
  }
  // The file holds the token: one that others can read (an older version,
  // a copy, a careless chmod) is narrowed at once, not at the next write.
  // A file this user cannot change (another owner's) is still read: the
  // read reports what matters about it.
  (void)platform::NarrowToOwner(*folder);
  (void)platform::NarrowToOwner(configFilePath_);
  if (!load) return nullptr;
  return ReadConfig();
}

Err vCfg::SetEnvConfig() {
  auto lk = Lock();
  return PrepareEnv(true);
}

Result<EnvConfig> vCfg::ReadEnvConfig() {
  auto lk = Lock();
  if (Err e = PrepareEnv(false)) return Fail(model::Wrapf(e, "error setting env config, err: {}", e));
  if (Err e = ReadConfig()) return Fail(model::Wrapf(e, "error reading env config file: {}", e));
  auto out = Unmarshal();
  if (!out) return Fail(model::Wrapf(out.error(), "unmarshal env cfg: {}: {}", configFilePath_, out.error()));
  return out;
}

namespace {

// How deep this thread is in UpdateEnvSettings: only the outermost call
// takes the lock shared with other processes, which is not re-entrant.
thread_local int updateDepth = 0;

}  // namespace

// Failures before the write come back as SettingsNotPreparedError and a failed write as a plain
// error, which lets the commands choose their message. The new values are written together in one
// file write.
Err UpdateEnvSettings(IConfigManager& cfg, const std::vector<std::pair<std::string, ordered_json>>& kv) {
  auto fail = [](Err e) -> Err { return std::make_shared<SettingsNotPreparedError>(e); };
  auto lk = cfg.Lock();
  // Other kestro processes change the same file: the whole read, change
  // and write runs under their common lock, and the file is read afresh
  // under it, so no process writes back a copy that misses another's change.
  platform::FolderLock shared;
  if (updateDepth == 0) {
    auto folder = SettingsFolder();
    if (!folder) return fail(folder.error());
    auto lock = platform::LockFolder(*folder, kSettingsLockWait);
    if (!lock) return fail(lock.error());
    // Moved to the variable outside the block, so the shared lock is held until the function
    // returns, after the write.
    shared = std::move(*lock);
  }
  ++updateDepth;
  // Lowers the depth on every way out, including early returns; a count left too high would make
  // later updates on this thread skip the shared lock.
  util::ScopeGuard leave([] { --updateDepth; });
  // Has to come before the Set calls because it empties the store. It also loads the other
  // settings, which the write would otherwise drop from the file.
  if (Err e = cfg.SetEnvConfig()) return fail(e);
  for (const auto& [k, val] : kv) cfg.Set(k, val);
  return cfg.WriteOrOverwriteConfig();
}

}  // namespace kestro::config_manager
