// AWS credentials as the request layer uses them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kestro::aws {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
  // Where they came from, for messages: "environment", "profile default", …
  std::string Source;
  std::optional<std::chrono::system_clock::time_point> Expires;

  bool Valid() const { return !AccessKeyID.empty() && !SecretAccessKey.empty(); }
};

}  // namespace kestro::aws
