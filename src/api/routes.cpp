// The router of the callback server: two exact paths, answered only to
// loopback host names and to the web sign-in page (or to no page at all),
// CORS for that page only, 404 for everything else.
#include <httplib.h>

#include <algorithm>

#include "api/api_server.hpp"
#include "logger/logger.hpp"

#include "util/origin.hpp"
#include "util/strings.hpp"

namespace kestro::api {

namespace {

constexpr const char* kAllowHeaders =
    "Content-Type, Content-Length, Accept-Encoding,X-CSRF-Token, Authorization, accept, origin, Cache-Control, "
    "X-Requested-With, Token";
constexpr const char* kAllowMethods = "POST, OPTIONS, GET, PUT, DELETE";

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

void refuse(httplib::Response& res, int status, const char* why) {
  res.status = status;
  res.body = nlohmann::json{{"error", why}}.dump() + "\n";
}

}  // namespace

bool api::HostAllowed(const std::string& hostHeader) const {
  std::string h = util::AsciiLower(hostHeader);
  std::string name, portText;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) return false;
    name = h.substr(0, close + 1);
    std::string rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      portText = rest.substr(1);
    }
  } else {
    size_t colon = h.find(':');
    name = h.substr(0, colon);
    if (colon != std::string::npos) portText = h.substr(colon + 1);
  }
  // A browser leaves out the port only when it is the scheme's default.
  if (portText.empty() && h.find(':', name.size()) == std::string::npos) portText = "80";
  if (portText != std::to_string(port)) return false;
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

CallbackHandler* api::Callback() {
  std::call_once(callbackOnce_, [this] { callback_ = std::make_unique<CallbackHandler>(this); });
  return callback_.get();
}

void api::ServeHTTP(const httplib::Request& req, httplib::Response& res) {
  bool token = req.path == tokenRoute;
  bool cancel = req.path == cancelRoute;
  if (!token && !cancel) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }

  // DNS rebinding: a page of another site can make the browser reach this
  // server under a name of its own (attacker.example resolving to
  // 127.0.0.1). Such a request carries no Origin when it needs none, but
  // its Host names the attacker's site: only the loopback names count.
  // One Host only: of two, this check would read one and whatever else
  // reads the request might take the other.
  if (req.get_header_value_count("Host") > 1) {
    logger::Info("request with more than one host refused", {{"path", req.path}});
    refuse(res, 400, "more than one Host header");
    return;
  }
  std::string host = req.get_header_value("Host");
  if (!HostAllowed(host)) {
    logger::Info("request for a foreign host refused", {{"host", host}, {"path", req.path}});
    refuse(res, 403, "host not allowed");
    return;
  }

  // A browser names the page that makes the request. Only the web sign-in
  // page may hand over a token or cancel. A request without Origin comes
  // from no page, unless the browser marks it as sent from another site
  // (an image, a link, a form of a foreign page): those are refused too.
  std::string site = util::AsciiLower(req.get_header_value("Sec-Fetch-Site"));
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    if (allowedOrigin.empty() || util::OriginOf(origin) != allowedOrigin) {
      logger::Info("request from a foreign origin refused", {{"origin", origin}, {"path", req.path}});
      refuse(res, 403, "origin not allowed");
      return;
    }
  } else if (site == "cross-site" || site == "same-site") {
    logger::Info("request from another site refused", {{"site", site}, {"path", req.path}});
    refuse(res, 403, "origin not allowed");
    return;
  }

  // Neither route takes a body; one announced as large is refused before
  // anything is read of it.
  if (req.has_header("Content-Length")) {
    std::string length = req.get_header_value("Content-Length");
    if (!AllDigits(length)) {
      refuse(res, 400, "invalid Content-Length");
      return;
    }
    if (length.size() > 19 || std::stoull(length) > kMaxRequestBody) {
      refuse(res, 413, "request body too large");
      return;
    }
  }

  if (!allowedOrigin.empty()) res.set_header("Access-Control-Allow-Origin", allowedOrigin);
  res.set_header("Vary", "Origin");
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Allow-Headers", kAllowHeaders);
  res.set_header("Access-Control-Allow-Methods", kAllowMethods);

  if (req.method == "OPTIONS") {
    // Chromium asks before a public page may reach a loopback server.
    if (req.get_header_value("Access-Control-Request-Private-Network") == "true") {
      res.set_header("Access-Control-Allow-Private-Network", "true");
    }
    res.status = 204;
    return;
  }

  if (token) {
    Callback()->Get(req, res);
  } else {
    Callback()->Cancel(req, res);
  }
}

}  // namespace kestro::api
