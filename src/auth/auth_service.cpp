/*
 * Decides whether the user counts as signed in, and reads the subject out of a token. Validate
 * picks one authorization value, from the run configuration or the settings file, and hands it
 * through getClaims to jwt::Verify, dropping the claims it gets back. SubjectOf works apart from
 * that path and checks no signature or expiry.
 */
#include "auth/auth.hpp"
#include "auth/jwt.hpp"
#include "logger/logger.hpp"
#include "util/nesting.hpp"

namespace kestro::auth {

Result<nlohmann::json> authService::getClaims(const config::Configs& configs, const std::string& authorization) {
  return jwt::Verify(configs.JWKSUrl, authorization);
}

Err authService::Validate(const config::Configs& configs) {
  // KESTRO_TOKEN stands in for the stored sign-in, checked the same way.
  if (!configs.Services.RunToken.empty()) {
    if (auto claims = getClaims(configs, configs.Services.RunToken); !claims) {
      logger::Error("Token is not valid", claims.error());
      return model::Wrapf(claims.error(), "Token is not valid: {} ", claims.error());
    }
    // Returning here means the settings file is not read at all while RunToken is set.
    return nullptr;
  }
  // Read afresh on every call: the callback server may have stored a new
  // token a moment ago.
  auto read = cfgManager->ReadEnvConfig();
  if (!read) {
    logger::Error("failed to read config. ", read.error());
    // The cause goes to the log alone; the caller gets this fixed text.
    return model::New("Failed to read config. ");
  }
  const config_manager::EnvConfig& env = *read;
  if (env.Token.empty()) {
    logger::Error("Token not found in environment configuration. ");
    return model::New("Token not found in environment configuration. ");
  }
  if (auto claims = getClaims(configs, env.Token); !claims) {
    logger::Error("Token is not valid", claims.error());
    return model::Wrapf(claims.error(), "Token is not valid: {} ", claims.error());
  }
  return nullptr;
}

}  // namespace kestro::auth

namespace kestro::auth {

std::string SubjectOf(const std::string& authorization) {
  size_t space = authorization.find(' ');
  std::string token = space == std::string::npos ? authorization : authorization.substr(space + 1);
  size_t first = token.find('.');
  if (first == std::string::npos) return "";
  size_t second = token.find('.', first + 1);
  if (second == std::string::npos) return "";
  // The middle segment holds the claims: in "a.b.c" the dots are at 1 and 3, so substr(2, 1) gives
  // "b".
  auto payload = jwt::decodeBase64URL(token.substr(first + 1, second - first - 1));
  if (!payload) return "";
  // Text nested too deeply becomes null and malformed text a discarded value, without an
  // exception; neither is an object, so both give "".
  nlohmann::json claims =
      util::JSONNestingWithin(*payload) ? nlohmann::json::parse(*payload, nullptr, false) : nlohmann::json();
  if (!claims.is_object()) return "";
  auto sub = claims.find("sub");
  return sub != claims.end() && sub->is_string() ? sub->get<std::string>() : "";
}

}  // namespace kestro::auth
