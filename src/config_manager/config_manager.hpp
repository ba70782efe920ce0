// The settings store: one door to the per-user settings file
// ~/.kestro/environment.yaml, to property files and to the manifest.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config_manager/kestro_config.hpp"
#include "model/errors.hpp"

namespace kestro::config_manager {

// The user settings record.
struct EnvConfig {
  std::string Token;
  std::string Port;
  bool Telemetry = false;
  std::string UserID;
  bool AutoUpdate = false;
  bool Log = false;
  std::string RoleArnId;
  std::string AccountId;
  std::string CloudFormationStackId;
  int64_t StatusInterval = 0;  // milliseconds

  // StatusInterval, but never less than 1.5 s.
  std::chrono::milliseconds GetStatusIntervalDuration() const;
};

// Decodes settings (lower-case keys) into the record, converting leniently
// (quoted "true" is a boolean, a quoted number an integer).
Result<EnvConfig> DecodeEnvConfig(const nlohmann::json& settings);

class IConfigManager {
 public:
  virtual ~IConfigManager() = default;

  virtual nlohmann::json AllSettings() = 0;
  virtual std::optional<nlohmann::json> Get(const std::string& key) = 0;
  virtual std::vector<std::string> GetStringSlice(const std::string& key) = 0;
  virtual bool IsSet(const std::string& key) = 0;
  virtual Result<KestroConfig> ReadKestroConfig(const std::string& dir) = 0;
  virtual Err ReadConfig() = 0;
  virtual Result<EnvConfig> ReadEnvConfig() = 0;
  // The value is written exactly as given: an object's member order is kept
  // (records set their own order), while the store's own objects are sorted.
  virtual void Set(const std::string& key, const nlohmann::ordered_json& value) = 0;
  virtual void SetConfig(const std::string& name, const std::string& type, const std::string& folder) = 0;
  virtual void SetConfigFile(const std::string& path) = 0;
  virtual Err SetEnvConfig() = 0;
  virtual Err SetKestroConfig(const std::string& dir) = 0;
  virtual Result<EnvConfig> Unmarshal() = 0;
  virtual Err WriteConfig() = 0;
  virtual Err WriteOrOverwriteConfig() = 0;

  // The store is shared by the command thread and the callback server's
  // thread: a read, or a prepare-set-write sequence, holds this lock so that
  // another cannot interleave. The lock is recursive.
  virtual std::unique_lock<std::recursive_mutex> Lock() = 0;
};

// How long a change of the settings waits for another kestro process that
// is changing them: a change takes milliseconds, so only a stopped or hung
// process holds the lock this long (one that ended has let go of it).
inline constexpr std::chrono::milliseconds kSettingsLockWait{10000};

// The failure of UpdateEnvSettings before anything was set: the settings
// file could not be prepared or the lock not taken. Its text is its cause's.
class SettingsNotPreparedError : public model::WrappedError {
 public:
  explicit SettingsNotPreparedError(Err cause) : WrappedError(model::Text(cause), cause) {}
};

// Prepares the user settings, sets the given keys and writes the file, as
// one unit with respect to other users of the store, in this process and in
// other kestro processes. A failure to prepare is a SettingsNotPreparedError.
Err UpdateEnvSettings(IConfigManager& cfg, const std::vector<std::pair<std::string, nlohmann::ordered_json>>& kv);

class vCfg : public IConfigManager {
 public:
  vCfg() = default;

  nlohmann::json AllSettings() override;
  std::optional<nlohmann::json> Get(const std::string& key) override;
  std::vector<std::string> GetStringSlice(const std::string& key) override;
  bool IsSet(const std::string& key) override;
  Result<KestroConfig> ReadKestroConfig(const std::string& dir) override;
  Err ReadConfig() override;
  Result<EnvConfig> ReadEnvConfig() override;
  void Set(const std::string& key, const nlohmann::ordered_json& value) override;
  void SetConfig(const std::string& name, const std::string& type, const std::string& folder) override;
  void SetConfigFile(const std::string& path) override;
  Err SetEnvConfig() override;
  Err SetKestroConfig(const std::string& dir) override;
  Result<EnvConfig> Unmarshal() override;
  Err WriteConfig() override;
  Err WriteOrOverwriteConfig() override;
  std::unique_lock<std::recursive_mutex> Lock() override { return std::unique_lock<std::recursive_mutex>(mu_); }

  const std::string& ConfigFilePath() const { return configFilePath_; }

 protected:
  // The underlying keyed store.
  struct Store {
    nlohmann::json file = nlohmann::json::object();     // file values, top-level keys in lower case
    std::map<std::string, nlohmann::ordered_json> set;  // set values, win over file values
    std::string name;
    std::string type;
    std::vector<std::string> paths;
    std::string configFile;
  };

  nlohmann::json Merged() const;
  Result<std::string> FindConfigFile() const;
  std::string TypeFor(const std::string& path) const;
  Result<std::string> Serialize(const std::string& type) const;
  Err WriteTo(const std::string& path, bool mustNotExist);
  Err PrepareEnv(bool load);

  Store v;
  std::string configFilePath_;
  std::recursive_mutex mu_;
};

}  // namespace kestro::config_manager
