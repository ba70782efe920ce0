/*
 * Fills the configuration record from compiled-in defaults and KESTRO_ environment variables, and
 * guards the user ID with a mutex. Load passes nearly every field through Setting; the run token
 * is also normalised, and the sign-in timeout is checked before it replaces its default. Load
 * takes no lock, so it has to finish before other threads read the record.
 */
#include "config/configs.hpp"

#include <cstdlib>

#include "build_settings.hpp"

namespace kestro::config {

std::string Configs::GetUserID() const {
  std::lock_guard<std::mutex> lk(mu_);
  // The copy is made while the lock is still held, so a concurrent SetUserID cannot change it
  // midway.
  return userID_;
}

void Configs::SetUserID(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  userID_ = id;
}

std::string Setting(const char* tag, const char* fallback) {
  std::string name = std::string("KESTRO_") + tag;
  // A variable that is set but empty still wins over the fallback; only an unset one yields it.
  if (const char* v = std::getenv(name.c_str())) return v;
  return fallback;
}

std::string RunTokenAuthorization(const std::string& text) {
  // A secret pasted into a CI variable often carries a line break.
  const char* space = " \t\r\n";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  // For " abc\n" first is 1 and the last kept index is 3, so the length is 3 and the result "abc".
  std::string t = text.substr(first, text.find_last_not_of(space) - first + 1);
  if (t.find_first_of(" \t") != std::string::npos) return t;
  return "Bearer " + t;
}

void Load(Configs& c) {
  namespace b = built_in;
  c.ServerPort = Setting("SERVER_PORT", b::kServerPort);
  // Taken straight from the build, so no environment variable can change the version that update
  // compares with.
  c.Version = b::kVersion;
  c.JWKSUrl = Setting("JWKS_URL", b::kJwksUrl);
  c.LoginCommandConfig.RedirectUrl = Setting("REDIRECT_URL_LOGIN", b::kRedirectUrlLogin);
  c.MixPanelConfig.ApiKey = Setting("MIXPANEL_API_KEY", b::kMixpanelApiKey);
  c.Release.GithubToken = Setting("TOKEN_GITHUB", b::kTokenGithub);
  c.Release.Organization = Setting("ORGANIZATION", b::kOrganization);
  c.Release.Repository = Setting("REPOSITORY", b::kRepository);
  c.BackendAPI.Url = Setting("BACKEND_API_URL", b::kBackendApiUrl);
  c.WebAppURL = Setting("BASE_WEBAPP_URL", b::kBaseWebappUrl);
  c.Services.MixpanelApiUrl = Setting("MIXPANEL_API_URL", b::kMixpanelApiUrl);
  c.Services.GithubApiUrl = Setting("GITHUB_API_URL", b::kGithubApiUrl);
  c.Services.HandoffRouteId = Setting("HANDOFF_ROUTE_ID", b::kHandoffRouteId);
  c.Services.ProductUrl = Setting("PRODUCT_URL", b::kProductUrl);
  c.Services.WebappFallbackUrl = Setting("WEBAPP_FALLBACK_URL", b::kWebappFallbackUrl);
  c.Services.FeedbackUrl = Setting("FEEDBACK_URL", b::kFeedbackUrl);
  c.Services.ReleaseAsset = Setting("RELEASE_ASSET", b::kReleaseAsset);
  c.Services.RunToken = RunTokenAuthorization(Setting("TOKEN", ""));
  // Whole seconds, at least one; anything else keeps the built-in ten minutes.
  std::string wait = Setting("SIGNIN_TIMEOUT", "");
  // Nine digits at most keep the value within a 32-bit long, so strtol cannot overflow. "90" gives
  // 90 seconds, while "-5" and "1.5" fail the digit test and "0" fails the check below.
  if (!wait.empty() && wait.size() <= 9 && wait.find_first_not_of("0123456789") == std::string::npos) {
    long seconds = std::strtol(wait.c_str(), nullptr, 10);
    if (seconds > 0) c.Services.SignInTimeout = std::chrono::seconds(seconds);
  }
}

}  // namespace kestro::config
