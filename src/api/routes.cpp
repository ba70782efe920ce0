// The router of the callback server: two exact paths, CORS for the web
// sign-in page only, 404 for everything else.
#include <httplib.h>

#include "api/api_server.hpp"
#include "logger/logger.hpp"

namespace kestro::api {

namespace {

constexpr const char* kAllowHeaders =
    "Content-Type, Content-Length, Accept-Encoding,X-CSRF-Token, Authorization, accept, origin, Cache-Control, "
    "X-Requested-With, Token";
constexpr const char* kAllowMethods = "POST, OPTIONS, GET, PUT, DELETE";

}  // namespace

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

  // A browser names the page that makes the request. Only the web sign-in
  // page may hand over a token or cancel; a client without Origin is no
  // browser page and is served as usual.
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    if (allowedOrigin.empty() || OriginOf(origin) != allowedOrigin) {
      logger::Info("request from a foreign origin refused", {{"origin", origin}, {"path", req.path}});
      res.status = 403;
      res.body = nlohmann::json{{"error", "origin not allowed"}}.dump() + "\n";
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
