#include "auth/auth.hpp"
#include "auth/jwt.hpp"
#include "logger/logger.hpp"

namespace kestro::auth {

Err decodeBase64URL(const std::string& text, std::string& out) { return jwt::DecodeBase64URL(text, out); }

Err authService::getClaims(const config::Configs& configs, const std::string& authorization, nlohmann::json& claims) {
  return jwt::Verify(configs.JWKSUrl, authorization, claims);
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
  nlohmann::json claims;
  if (Err e = getClaims(configs, env.Token, claims)) {
    logger::Error("Token is not valid", e);
    return model::Wrapf(e, "Token is not valid: {} ", e);
  }
  return nullptr;
}

}  // namespace kestro::auth
