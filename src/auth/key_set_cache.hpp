// The identity service's key set kept between runs, when and as long as
// the service's answer allows it by HTTP's caching rules (Cache-Control
// max-age, an ETag for a conditional request). An answer without them is
// not kept. Only the public members of the keys are written.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/http.hpp"

namespace kestro::auth::jwt {

// The file in the settings folder that holds the kept key set.
inline constexpr const char* kKeySetCacheFile = "jwks-cache.json";

// What the caching headers of an answer allow.
struct Freshness {
  bool noStore = false;     // Cache-Control: no-store
  bool hasMaxAge = false;   // a max-age (or no-cache, which counts as 0)
  std::int64_t maxAge = 0;  // seconds the answer is fresh after it was made
  std::int64_t age = 0;     // Age: how old it already was on arrival
  std::string etag;         // the validator of a conditional request
  // Worth keeping: fresh for a while, or revalidated cheaply.
  bool Keep() const { return !noStore && (maxAge > 0 || !etag.empty()); }
};
Freshness FreshnessOf(const http::Response& answer);

struct KeptKeySet {
  std::string url;
  nlohmann::json keySet;  // {"keys": [...]}, public members only
  std::string etag;
  std::int64_t madeAt = 0;  // seconds since the epoch when the answer was made
  std::int64_t maxAge = 0;
  bool FreshAt(std::chrono::system_clock::time_point now) const;
};

// The key set kept for url; none when there is none for it, or the file
// cannot be read or is not one this program wrote.
std::optional<KeptKeySet> ReadKeptKeySet(const std::string& url);

// Keeps the key set of an answer by its caching headers (public members
// only), or forgets a key set kept for the url when the answer allows no
// keeping. received: when the answer arrived.
void KeepKeySet(const std::string& url, const nlohmann::json& keySet, const Freshness& f,
                std::chrono::system_clock::time_point received);

// The key set with every key reduced to its public members (kty, kid, use,
// alg, n, e, crv, x, y), and entries that are no objects left out.
nlohmann::json PublicMembers(const nlohmann::json& keySet);

}  // namespace kestro::auth::jwt
