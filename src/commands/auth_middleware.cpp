// The sign-in gate in front of the platform commands, and two parsing helpers
// those commands share: the property map and the package reference.

#include "commands/service.hpp"
#include "config_manager/json_text.hpp"
#include "helpers/helpers.hpp"
#include "logger/logger.hpp"
#include "term/ask.hpp"
#include "util/strings.hpp"

namespace kestro::commands {

using namespace std::chrono_literals;

namespace {

// The one marker by which an expired token is told apart from the other
// verification failures.
constexpr const char* kExpiredMarker = "Access token is expired";

}  // namespace

Err command::AuthMiddleware(const std::string& eventName) {
  // The platform's connection opens while the key set is fetched.
  if (backendAPI) backendAPI->Preconnect();
  Err verr = authService->Validate(*conf);
  if (!verr) return nullptr;

  // Not knowing the keys is no verdict on the token: no sign-in can help.
  if (identityUnreachable(verr)) return model::Wrapf(verr, "identity service unreachable: {}", verr);
  if (runTokenRefused(verr)) return model::Wrapf(verr, "{} refused: {}", config::kRunTokenVariable, verr);

  if (verr->Error().find(kExpiredMarker) == std::string::npos) {
    Print("Can't determine user identity. Use `kestro login` to associate CLI with an identity.\n");
    trackEvent(eventName, {"Unable to locate access token."});
    return model::New("no token");
  }

  if (!term::Ask(*io, "Your access token expired. Do you want to refresh it? [Yn] ", term::YesRule::YOrEnter,
                 term::NoAnswer::SignIn())) {
    return model::New("aborted");
  }

  loginFlow();
  switch (waitForSignIn(false)) {
    case SignInWait::SignedIn:
      return nullptr;
    case SignInWait::TimedOut:
      return model::New("sign-in timed out");
    case SignInWait::Ended:
      break;
  }
  return model::New("ctx done");
}

Err command::requireSignIn(const std::string& eventName) {
  Err e = AuthMiddleware(eventName);
  if (!e) return nullptr;
  logger::Error("AuthMiddleware", e);
  return model::Reported(e);
}

Result<nlohmann::json> command::getProperties(const std::string& propsFile, const std::string& propsJSON) {
  nlohmann::json out = nlohmann::json::object();
  if (!propsFile.empty()) {
    // Bind, read and take the settings as one unit: the callback server may
    // use the same store from its own thread.
    auto lk = cfgManager->Lock();
    cfgManager->SetConfigFile(propsFile);
    if (Err e = cfgManager->ReadConfig()) {
      logger::Error("ReadInConfig", e);
      return Fail(model::Wrapf(e, "error reading props file: {}", e));
    }
    nlohmann::json all = cfgManager->AllSettings();
    if (all.is_object()) out = std::move(all);
  }

  if (!propsJSON.empty()) {
    auto parsedOr = config_manager::ParseJSONText(propsJSON);
    Err perr = ErrOf(parsedOr);
    nlohmann::json parsed = parsedOr ? std::move(*parsedOr) : nlohmann::json();
    // A JSON null leaves the map as it is; anything else must be an object.
    if (!perr && !parsed.is_object() && !parsed.is_null()) {
      perr = model::Errorf("expected a JSON object, got {}", parsed.is_array()     ? "an array"
                                                             : parsed.is_string()  ? "a text"
                                                             : parsed.is_boolean() ? "true or false"
                                                                                   : "a number");
    }
    if (perr) {
      Print("☓ failed to parse provided props JSON:\n");
      Print("  " + util::EscapeControls(perr->Error(), util::LineBreaks::Keep) + "\n");
      Print("\n");
      Print("Expecting 'STRING', 'NUMBER', 'NULL', 'TRUE', 'FALSE', '{', '[', got 'undefined'\n");
      logger::Error("Unmarshal", perr);
      return Fail(model::Wrapf(perr, "unmarshalling props JSON: {}", perr));
    }
    if (parsed.is_object()) {
      for (auto it = parsed.begin(); it != parsed.end(); ++it) out[it.key()] = it.value();
    }
  }
  return out;
}

namespace {

// digits "." digits "." digits, nothing else.
bool IsTripleVersion(std::string_view v) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    if (++groups == 3) return i == v.size();
    if (i >= v.size() || v[i] != '.') return false;
    ++i;
  }
}

}  // namespace

void command::extractPackageAndVersion(const std::string& ref, std::string& name, std::string& version) {
  // Written out rather than as a regular expression: std::regex recurses per
  // character and overflows the stack on a long reference. A version counts
  // only at the very end, after the last "@" of the last line; the name is
  // that line up to the "@". Without a version the name is the first line.
  size_t lineStart = ref.rfind('\n');
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  std::string_view line = std::string_view(ref).substr(lineStart);
  size_t at = line.rfind('@');
  if (at != std::string_view::npos && IsTripleVersion(line.substr(at + 1))) {
    name = std::string(line.substr(0, at));
    version = std::string(line.substr(at + 1));
    return;
  }
  name = ref.substr(0, ref.find('\n'));
  version.clear();
}

Err command::checkPackageVersion(const std::string& ref) {
  // An "@" that starts the reference, or that an owner's "/" follows, is no
  // version separator; any other last "@" is, and what follows it must be a
  // version. Without this check "name@abc" is taken whole as a name that the
  // catalogue lacks.
  size_t at = ref.rfind('@');
  if (at == std::string::npos || at == 0 || ref.find('/', at) != std::string::npos) return nullptr;
  std::string_view version = std::string_view(ref).substr(at + 1);
  if (IsTripleVersion(version)) return nullptr;
  if (version.empty()) return model::Errorf("no version after \"@\" in `{}`", ref);
  return model::Errorf("invalid version `{}` in `{}`: a version is three numbers, such as 1.2.3", version, ref);
}

}  // namespace kestro::commands
