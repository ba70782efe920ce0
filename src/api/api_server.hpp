// The local sign-in callback server: the web sign-in page hands the token
// back to the program through it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/configs.hpp"
#include "config_manager/config_manager.hpp"
#include "model/context.hpp"
#include "model/errors.hpp"
#include "term/io.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kestro::api {

// Limits of the callback server. Neither route needs a request body; what
// a client sends anyway is read and dropped after the answer, up to the
// cap, and a body announced as longer is refused. The whole request must
// arrive within the time limit, so a slow client cannot hold its
// connection; each connection has its own thread, so one that waits for
// its limit never delays a hand-over.
inline constexpr size_t kMaxRequestHead = 32u << 10;  // request line and headers
inline constexpr size_t kMaxRequestBody = 64u << 10;
inline constexpr std::chrono::seconds kRequestTimeLimit{10};
inline constexpr std::chrono::seconds kAnswerTimeLimit{5};  // for each write of an answer
inline constexpr int kMaxConnections = 64;                  // served at once on each address

class IAPIServer {
 public:
  virtual ~IAPIServer() = default;
  // Listens and serves until the process ends; returns only when listening
  // fails.
  virtual Err ListenAndServe() = 0;
  // Runs `listening` once the server listens, before it serves (at once
  // when it already does), and never when listening fails: the sign-in page
  // is opened only then, since whoever held the port would otherwise
  // receive the hand-over. A server without sockets runs it at once.
  virtual void OnListening(std::function<void()> listening) {
    if (listening) listening();
  }
};

// Returned by ListenAndServe while an earlier call on the same server still
// serves: the sign-in in progress can still complete.
class AlreadyServingError : public model::ErrorValue {
 public:
  std::string Error() const override { return "the sign-in callback server is already listening"; }
};

// Returned when the listen address cannot be bound (port taken, not a port).
class ListenError : public model::ErrorValue {
 public:
  ListenError(std::string port, std::string text) : Port(std::move(port)), text_(std::move(text)) {}
  std::string Port;
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

// Verifies the authorisation value ("<scheme> <token>") against the identity
// service's key set and returns the token's "sub" (empty when it has none).
Result<std::string> GetUserIDFromToken(const config::Configs& configs, const std::string& authorization);

struct api;

// The two request handlers of the callback routes.
class CallbackHandler {
 public:
  explicit CallbackHandler(api* a) : a(a) {}
  // Receives, verifies and stores the token.
  void Get(const httplib::Request& req, httplib::Response& res);
  // The user gave up the sign-in: ends the program shortly after answering.
  void Cancel(const httplib::Request& req, httplib::Response& res);

 private:
  api* a;
};

// The request handler record.
struct api {
  config::Configs* config = nullptr;
  config_manager::IConfigManager* cfgManager = nullptr;
  model::Channel* loginChan = nullptr;
  term::IO* io = nullptr;
  // The web application's origin (scheme://host[:port]): the only page
  // allowed to call the routes from a browser.
  std::string allowedOrigin;
  std::string tokenRoute;
  std::string cancelRoute;
  // The port the server listens on: the only one a request may name in
  // its Host header.
  int port = 0;
  // What the cancel route does 2 s after answering; tests replace it.
  std::function<void()> exitProcess;

  CallbackHandler* Callback();
  // Whether a Host header names this server by a loopback name:
  // 127.0.0.1, localhost or [::1], with its port.
  bool HostAllowed(const std::string& hostHeader) const;
  // Routes one request, whatever its method: 404 for every other path; on
  // the two routes the checks of who is asking (Host, Origin,
  // Sec-Fetch-Site), the body limit, CORS treatment, then the handler.
  void ServeHTTP(const httplib::Request& req, httplib::Response& res);

 private:
  std::once_flag callbackOnce_;
  std::unique_ptr<CallbackHandler> callback_;
};

// The server: loopback interfaces only (127.0.0.1, and ::1 where the
// machine has IPv6), on the port of the listen address (":8989" and the
// like; any host part is ignored). Either address being taken fails the
// listening as a whole: a squatter on one of them would receive the
// hand-over of a browser that resolves "localhost" there.
class Server : public IAPIServer {
 public:
  Server(std::string address, std::unique_ptr<api> handler);
  ~Server() override;
  Err ListenAndServe() override;
  void OnListening(std::function<void()> listening) override;
  // Stops serving (for tests; the program itself never stops the server).
  void Shutdown();
  api& Handler() { return *handler_; }

 private:
  std::string address_;
  std::unique_ptr<api> handler_;
  std::mutex mu_;
  bool serving_ = false;
  std::function<void()> onListening_;
  std::vector<std::unique_ptr<httplib::Server>> servers_;
};

// Builds the server with its router; it listens only once ListenAndServe runs.
std::unique_ptr<IAPIServer> NewServer(const std::string& address, config::Configs* conf,
                                      config_manager::IConfigManager* cfgManager, model::Channel* loginChan,
                                      term::IO* io = nullptr);

}  // namespace kestro::api
