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
  // No error when the stored token is present and verifies now.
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

// Base64url decoding that pads by length.
Result<std::string> decodeBase64URL(const std::string& text);

}  // namespace kestro::auth
