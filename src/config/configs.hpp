// The built-in configuration record shared by every service and command.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace kestro::config {

struct LoginCommandConfigT {
  std::string RedirectUrl;  // REDIRECT_URL_LOGIN
};

struct MixPanelConfigT {
  std::string ApiKey;  // MIXPANEL_API_KEY
};

struct ReleaseConfig {
  std::string GithubToken;   // TOKEN_GITHUB
  std::string Organization;  // ORGANIZATION
  std::string Repository;    // REPOSITORY
};

struct BackendAPIConfig {
  std::string Url;  // BACKEND_API_URL
};

// Settings of the outside services that the record itself does not name.
struct ServiceSettings {
  std::string MixpanelApiUrl;
  std::string GithubApiUrl;
  std::string HandoffRouteId;
  std::string ProductUrl;
  std::string WebappFallbackUrl;
  std::string FeedbackUrl;
  std::string ReleaseAsset;
  // How long a command waits for the browser sign-in before it gives up.
  std::chrono::seconds SignInTimeout{600};
  // KESTRO_TOKEN as an authorization value ("<scheme> <token>"): the sign-in
  // of this run in place of the stored one. Empty when unset. It is never
  // written anywhere and goes to the platform only.
  std::string RunToken;
};

struct Configs {
  std::string ServerPort;  // SERVER_PORT
  std::string Version;     // VERSION (build time only)
  std::string JWKSUrl;     // JWKS_URL
  LoginCommandConfigT LoginCommandConfig;
  MixPanelConfigT MixPanelConfig;
  ReleaseConfig Release;
  BackendAPIConfig BackendAPI;
  std::string WebAppURL;  // BASE_WEBAPP_URL
  ServiceSettings Services;

  // UserID is the one member written after start-up (by the callback server
  // on its own thread), so it is reached through these accessors.
  std::string GetUserID() const;
  void SetUserID(const std::string& id);

 private:
  mutable std::mutex mu_;
  std::string userID_;
};

// Builds the record from the built-in values, each overridden by the
// environment variable KESTRO_<TAG> when that is set.
void Load(Configs& c);

// The value of KESTRO_<tag> when set, else the fallback.
std::string Setting(const char* tag, const char* fallback);

// KESTRO_TOKEN's text as an authorization value: trimmed; a bare token gets
// the scheme "Bearer "; a text with a space already holds its scheme. Empty
// stays empty (unset).
std::string RunTokenAuthorization(const std::string& text);

// The environment variable that holds the sign-in of a run.
inline constexpr const char* kRunTokenVariable = "KESTRO_TOKEN";

}  // namespace kestro::config
