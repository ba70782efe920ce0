/*
 * Checks the stored sign-in token: Validate reads the environment configuration, takes the token
 * from it and passes it with the key set's URL to jwt::Verify. Failures are logged here as well as
 * returned.
 */
#include "auth/auth.hpp"
#include "auth/jwt.hpp"
#include "logger/logger.hpp"

namespace kestro::auth {

Result<std::string> decodeBase64URL(const std::string& text) { return jwt::DecodeBase64URL(text); }

Result<nlohmann::json> authService::getClaims(const config::Configs& configs, const std::string& authorization) {
  return jwt::Verify(configs.JWKSUrl, authorization);
}

Err authService::Validate(const config::Configs& configs) {
  // Read afresh on every call: the callback server may have stored a new
  // token a moment ago.
  auto read = cfgManager->ReadEnvConfig();
  if (!read) {
    logger::Error("failed to read config. ", read.error());
    return model::New("Failed to read config. ");
  }
  const config_manager::EnvConfig& env = *read;
  if (env.Token.empty()) {
    logger::Error("Token not found in environment configuration. ");
    return model::New("Token not found in environment configuration. ");
  }
  // The stored value must hold a scheme word before the token, since jwt::Verify takes the second
  // space-separated piece. The claims themselves are dropped.
  if (auto claims = getClaims(configs, env.Token); !claims) {
    logger::Error("Token is not valid", claims.error());
    return model::Wrapf(claims.error(), "Token is not valid: {} ", claims.error());
  }
  return nullptr;
}

}  // namespace kestro::auth
