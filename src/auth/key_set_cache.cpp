#include "auth/key_set_cache.hpp"

#include <filesystem>
#include <system_error>

#include "config_manager/json_text.hpp"
#include "logger/logger.hpp"
#include "platform/fs_path.hpp"
#include "platform/platform.hpp"
#include "util/strings.hpp"

namespace kestro::auth::jwt {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A key set of a few keys and the file's own members; anything larger was
// not written by this program.
constexpr std::size_t kMaxKeptFile = 1u << 20;

// The file, when the settings folder exists (the cache never creates it).
std::optional<std::string> KeptPath() {
  auto home = platform::HomeDir();
  if (!home) return std::nullopt;
  fs::path dir = platform::FsPath(*home) / ".kestro";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return (dir / kKeySetCacheFile).string();
}

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// delta-seconds: digits only; a larger value than fits counts as the largest.
std::optional<std::int64_t> DeltaSeconds(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n > (INT32_MAX - (c - '0')) / 10 ? INT32_MAX : n * 10 + (c - '0');
  }
  return n;
}

std::int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Freshness FreshnessOf(const http::Response& answer) {
  Freshness f;
  for (const auto& [name, value] : answer.headers) {
    if (name == "etag" && f.etag.empty()) f.etag = value;
    if (name == "age") {
      if (auto a = DeltaSeconds(Trim(value))) f.age = *a;
    }
    if (name != "cache-control") continue;
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      std::string directive = Trim(value.substr(start, comma - start));
      start = comma + 1;
      size_t eq = directive.find('=');
      std::string key = util::AsciiLower(Trim(directive.substr(0, eq)));
      std::string arg = eq == std::string::npos ? "" : Trim(directive.substr(eq + 1));
      if (key == "no-store") {
        f.noStore = true;
      } else if (key == "no-cache") {
        // Kept, but asked again before every use.
        f.hasMaxAge = true;
        f.maxAge = 0;
      } else if (key == "max-age" && !f.hasMaxAge) {
        // One that cannot be read makes the answer stale at once.
        f.hasMaxAge = true;
        f.maxAge = DeltaSeconds(arg).value_or(0);
      }
    }
  }
  return f;
}

bool KeptKeySet::FreshAt(std::chrono::system_clock::time_point now) const {
  std::int64_t age = Seconds(now) - madeAt;
  // A clock set back leaves the age unknown: asked again.
  return age >= 0 && age < maxAge;
}

json PublicMembers(const json& keySet) {
  static const char* const kPublic[] = {"kty", "kid", "use", "alg", "n", "e", "crv", "x", "y"};
  json keys = json::array();
  auto it = keySet.is_object() ? keySet.find("keys") : keySet.end();
  if (it != keySet.end() && it->is_array()) {
    for (const json& entry : *it) {
      if (!entry.is_object()) continue;
      json kept = json::object();
      for (const char* m : kPublic) {
        auto v = entry.find(m);
        if (v != entry.end() && v->is_string()) kept[m] = *v;
      }
      keys.push_back(std::move(kept));
    }
  }
  return json{{"keys", std::move(keys)}};
}

std::optional<KeptKeySet> ReadKeptKeySet(const std::string& url) {
  auto path = KeptPath();
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(platform::FsPath(*path), ec)) return std::nullopt;
  auto text = platform::ReadFileCapped(*path, kMaxKeptFile);
  if (!text) return std::nullopt;
  auto parsed = config_manager::ParseJSONText(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& doc = *parsed;
  auto str = [&](const char* k) -> const json* {
    auto v = doc.find(k);
    return v != doc.end() && v->is_string() ? &*v : nullptr;
  };
  auto num = [&](const char* k) -> const json* {
    auto v = doc.find(k);
    return v != doc.end() && v->is_number_integer() ? &*v : nullptr;
  };
  const json* u = str("url");
  const json* etag = str("etag");
  const json* madeAt = num("madeAt");
  const json* maxAge = num("maxAge");
  auto set = doc.find("keySet");
  if (!u || *u != url || !etag || !madeAt || !maxAge || set == doc.end() || !set->is_object()) return std::nullopt;
  KeptKeySet k;
  k.url = url;
  k.keySet = PublicMembers(*set);
  k.etag = etag->get<std::string>();
  k.madeAt = madeAt->get<std::int64_t>();
  k.maxAge = maxAge->get<std::int64_t>();
  return k;
}

void KeepKeySet(const std::string& url, const json& keySet, const Freshness& f,
                std::chrono::system_clock::time_point received) {
  auto path = KeptPath();
  if (!path) return;
  if (!f.Keep()) {
    // Without caching headers the key set is asked for every time, as it
    // always was: a set kept from earlier answers goes.
    if (ReadKeptKeySet(url)) {
      std::error_code ec;
      fs::remove(platform::FsPath(*path), ec);
    }
    return;
  }
  json doc = json::object();
  doc["url"] = url;
  doc["etag"] = f.etag;
  doc["madeAt"] = Seconds(received) - f.age;
  doc["maxAge"] = f.maxAge;
  doc["keySet"] = PublicMembers(keySet);
  // Public keys only, yet owner-only like every file of the folder.
  if (Err e = platform::WriteFileAtomic(*path, doc.dump() + "\n", 0600)) logger::Error("KeepKeySet", e);
}

}  // namespace kestro::auth::jwt
