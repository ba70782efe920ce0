#include "api/api_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <thread>

#include "helpers/helpers.hpp"
#include "logger/logger.hpp"
#include "platform/platform.hpp"
#include "platform/socket.hpp"
#include "helpers/scan.hpp"

namespace kestro::api {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string OriginOf(const std::string& url) {
  namespace scan = helpers::scan;
  std::string_view rest = url;
  if (rest.empty() || !scan::IsAlpha(rest.front())) return "";
  std::string_view whole = rest;
  size_t schemeLen = scan::Take(rest, [](char c) { return scan::IsAlnum(c) || c == '+' || c == '.' || c == '-'; });
  if (rest.substr(0, 3) != "://") return "";
  std::string scheme = Lower(std::string(whole.substr(0, schemeLen)));
  rest.remove_prefix(3);
  std::string authority(rest.substr(0, rest.find_first_of("/?#")));
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return "";
    host = authority.substr(0, close + 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return "";
      port = rest.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return "";
  host = Lower(host);
  if (!port.empty()) {
    if (!AllDigits(port) || port.size() > 5) return "";
    port = std::to_string(std::stoi(port));
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  }
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

Server::Server(std::string address, std::unique_ptr<api> handler)
    : address_(std::move(address)), handler_(std::move(handler)) {}

Server::~Server() { Shutdown(); }

void Server::Shutdown() {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& s : servers_) s->stop();
}

Err Server::ListenAndServe() {
  std::unique_lock<std::mutex> lk(mu_);
  if (serving_) return std::make_shared<AlreadyServingError>();

  // Only the port of the address counts: the server listens on the loopback
  // interfaces, never on the machine's other networks.
  size_t colon = address_.rfind(':');
  std::string portText = colon == std::string::npos ? address_ : address_.substr(colon + 1);
  if (!AllDigits(portText) || portText.size() > 5 || std::stoi(portText) > 65535) {
    return std::make_shared<ListenError>(portText, fmt::format("listen tcp {}: invalid port", address_));
  }
  int port = std::stoi(portText);

  api* h = handler_.get();
  auto configure = [h](httplib::Server& s) {
    s.set_socket_options([](socket_t sock) { platform::ListenSocketOptions(static_cast<std::intptr_t>(sock)); });
    auto route = [h](const httplib::Request& req, httplib::Response& res) { h->ServeHTTP(req, res); };
    // Every method reaches the router, which answers 404 for unknown paths.
    s.Get(".*", route);
    s.Post(".*", route);
    s.Put(".*", route);
    s.Patch(".*", route);
    s.Delete(".*", route);
    s.Options(".*", route);
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.status == 404 && res.body.empty()) res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    });
  };

  auto v4 = std::make_unique<httplib::Server>();
  configure(*v4);
  if (!v4->bind_to_port("127.0.0.1", port)) {
    std::string reason = platform::LastErrorText();
    return std::make_shared<ListenError>(portText,
                                         fmt::format("listen tcp 127.0.0.1:{}: bind: {}", port, reason));
  }
  // ::1 where the machine has it; a browser may resolve "localhost" there.
  auto v6 = std::make_unique<httplib::Server>();
  configure(*v6);
  bool v6ok = v6->bind_to_port("::1", port);

  httplib::Server* s4 = v4.get();
  httplib::Server* s6 = v6ok ? v6.get() : nullptr;
  servers_.push_back(std::move(v4));
  if (v6ok) servers_.push_back(std::move(v6));
  serving_ = true;
  lk.unlock();

  std::thread t6;
  if (s6) t6 = std::thread([s6] { s6->listen_after_bind(); });
  s4->listen_after_bind();
  if (s6) {
    s6->stop();
    t6.join();
  }
  lk.lock();
  serving_ = false;
  return model::New("http: Server closed");
}

std::unique_ptr<IAPIServer> NewServer(const std::string& address, config::Configs* conf,
                                      config_manager::IConfigManager* cfgManager, model::Channel* loginChan,
                                      term::IO* io) {
  auto a = std::make_unique<api>();
  a->config = conf;
  a->cfgManager = cfgManager;
  a->loginChan = loginChan;
  a->io = io ? io : &term::IO::System();
  a->allowedOrigin = OriginOf(conf->LoginCommandConfig.RedirectUrl);
  a->tokenRoute = "/" + conf->Services.HandoffRouteId + "/handoff/jwt";
  a->cancelRoute = a->tokenRoute + "/cancel";
  // A sign-in cancelled in the browser: the command did not do what was
  // asked.
  a->exitProcess = [] {
    helpers::RunCleanups();
    platform::ExitNow(1);
  };
  return std::make_unique<Server>(address, std::move(a));
}

}  // namespace kestro::api
