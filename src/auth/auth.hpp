// Verification of the stored sign-in token.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "config/configs.hpp"
#include "config_manager/config_manager.hpp"
#include "model/errors.hpp"

namespace kestro::auth {

class IAuthService {
 public:
  virtual ~IAuthService() = default;
  // No error when the stored token is present and verifies now; with
  // KESTRO_TOKEN set (Services.RunToken), that token in its place.
  virtual Err Validate(const config::Configs& configs) = 0;
};

class authService : public IAuthService {
 public:
  explicit authService(config_manager::IConfigManager* cfgManager) : cfgManager(cfgManager) {}
  // Reads the stored token afresh from the settings file and verifies it.
  Err Validate(const config::Configs& configs) override;

 private:
  Result<nlohmann::json> getClaims(const config::Configs& configs, const std::string& authorization);

  config_manager::IConfigManager* cfgManager;
};

// The "sub" claim of an authorization value ("<scheme> <token>"), read
// without any check: only for a token that Validate has accepted or will
// check before anything depends on it. "" when there is none.
std::string SubjectOf(const std::string& authorization);

}  // namespace kestro::auth
