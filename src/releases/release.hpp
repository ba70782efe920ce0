// The self-updater.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/configs.hpp"
#include "config_manager/config_manager.hpp"
#include "model/context.hpp"
#include "model/errors.hpp"
#include "term/io.hpp"

namespace kestro::releases {

class IRelease {
 public:
  virtual ~IRelease() = default;
  // The newest release's tag.
  virtual Result<std::string> GetLastVersion(model::Context& ctx) = 0;
  // Prints its outcome; the error (already printed) tells that no update
  // was installed though one was due.
  virtual Err UpdateToTheLastVersion(model::Context& ctx, const std::string& invocationPath) = 0;
  virtual void ValidateLastVersion(model::Context& ctx, const std::string& invocationPath) = 0;
};

// Whether the tag names a release: "v" and three dot-separated numbers.
bool IsReleaseTag(const std::string& tag);

// Whether version a is lower than version b ("v1.9.3" < "v1.10.0").
bool versionLess(const std::string& a, const std::string& b);

// The release tags among the given ones, newest first.
std::vector<std::string> SortReleaseTags(const std::vector<std::string>& tags);

// Looks up the SHA-256 of a file in a checksum list written by sha256sum
// ("<64 hex digits>  <name>", or " *<name>" for binary mode): the digest in
// lower case, nothing when the list has no well-formed line for that name.
std::optional<std::string> FindChecksum(const std::string& list, const std::string& name);

class Release : public IRelease {
 public:
  // Messages for the user go through io.
  Release(config::Configs* config, config_manager::IConfigManager* cfgManager, term::IO* io)
      : config(config), cfgManager(cfgManager), io(io) {}

  Result<std::string> GetLastVersion(model::Context& ctx) override;
  Err UpdateToTheLastVersion(model::Context& ctx, const std::string& invocationPath) override;
  void ValidateLastVersion(model::Context& ctx, const std::string& invocationPath) override;

 private:
  // apiLimit bounds each request to the release service.
  void downloadLastVersion(model::Context& ctx, const std::string& tag, std::chrono::milliseconds apiLimit);
  void print(const std::string& text);

  config::Configs* config;
  config_manager::IConfigManager* cfgManager;
  term::IO* io;
  bool updated_ = false;  // the last download replaced the program
};

// How long the release check before a sign-in may take, and each of the
// requests to the release service of an automatic update there.
inline constexpr std::chrono::seconds kReleaseCheckLimit{5};
// Each request to the release service otherwise.
inline constexpr std::chrono::seconds kReleaseApiLimit{60};

// How long a download of this many bytes may take in all: a floor for
// setting up the connection, and the time the bytes take at the slowest rate
// still taken for a working line (32 KiB/s, a quarter megabit). A host that
// sends a byte now and then is abandoned then, not hours later.
inline constexpr std::chrono::seconds kDownloadFloor{30};
inline constexpr uint64_t kMinDownloadRate = 32u << 10;  // bytes a second
std::chrono::seconds DownloadLimit(uint64_t bytes);

}  // namespace kestro::releases
