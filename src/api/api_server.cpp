#include "api/api_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "logger/logger.hpp"
#include "platform/cleanup.hpp"
#include "platform/platform.hpp"
#include "platform/socket.hpp"
#include "util/origin.hpp"

namespace kestro::api {

namespace {

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

using Clock = std::chrono::steady_clock;

// After the answer, what is left of a request is read and dropped for at
// most this long, so the client sees the answer rather than a reset.
constexpr std::chrono::seconds kLinger{1};

// The methods cpp-httplib's parser accepts. Any other method that is a
// valid token is handed to it as GET and given back to the request before
// routing: every method reaches the routes.
bool KnownToParser(std::string_view m) {
  for (const char* k : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"}) {
    if (m == k) return true;
  }
  return false;
}

bool IsToken(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (!(std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c))) return false;
  }
  return true;
}

int MsUntil(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// One connection, one request: reads the request line and headers itself
// (within the size and time limits), then hands them and what follows to
// cpp-httplib, never more than the body cap.
class ConnectionStream : public httplib::Stream {
 public:
  enum class Head { Complete, TooLarge, Ended };

  ConnectionStream(socket_t sock, Clock::time_point deadline) : sock_(sock), deadline_(deadline) {}

  Head ReadHead() {
    while (true) {
      size_t crlf = buf_.find("\r\n\r\n"), lf = buf_.find("\n\n");
      size_t end = std::min(crlf == std::string::npos ? std::string::npos : crlf + 4,
                            lf == std::string::npos ? std::string::npos : lf + 2);
      if (end != std::string::npos) {
        headEnd_ = end;
        break;
      }
      if (buf_.size() >= kMaxRequestHead) return Head::TooLarge;
      char tmp[4096];
      long n = Recv(tmp, std::min(sizeof tmp, kMaxRequestHead - buf_.size()), deadline_);
      if (n <= 0) return Head::Ended;
      buf_.append(tmp, static_cast<size_t>(n));
    }
    size_t sp = buf_.find(' ');
    if (sp != std::string::npos && sp < buf_.find('\n')) {
      std::string method = buf_.substr(0, sp);
      if (IsToken(method) && !KnownToParser(method)) {
        method_ = method;
        buf_.replace(0, sp, "GET");
        headEnd_ = headEnd_ - sp + 3;
      }
    }
    return Head::Complete;
  }

  // The request's own method when the parser was handed another one.
  const std::string& ExtensionMethod() const { return method_; }

  // Reads and drops what is left of the request (up to the body cap).
  void Drain(Clock::time_point until) {
    char tmp[4096];
    while (Recv(tmp, sizeof tmp, std::min(until, deadline_)) > 0) {
    }
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool is_readable() const override {
    return pos_ < buf_.size() || platform::WaitSocket(static_cast<std::intptr_t>(sock_), false, MsUntil(deadline_)) > 0;
  }

  bool is_writable() const override {
    return platform::WaitSocket(static_cast<std::intptr_t>(sock_), true,
                                static_cast<int>(kAnswerTimeLimit.count() * 1000)) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buf_.size()) {
      size_t k = std::min(size, buf_.size() - pos_);
      std::memcpy(ptr, buf_.data() + pos_, k);
      pos_ += k;
      return static_cast<ssize_t>(k);
    }
    return Recv(ptr, size, deadline_);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return platform::SendSome(static_cast<std::intptr_t>(sock_), ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return sock_; }

 private:
  // One read from the socket within the time limit and the size caps: the
  // head's while it is being read, the body's after it.
  long Recv(char* ptr, size_t size, Clock::time_point until) {
    size_t cap = headEnd_ ? headEnd_ + kMaxRequestBody : kMaxRequestHead;
    if (taken_ >= cap) return -1;
    size = std::min(size, cap - taken_);
    int ms = MsUntil(until);
    if (ms <= 0 || platform::WaitSocket(static_cast<std::intptr_t>(sock_), false, ms) <= 0) return -1;
    long n = platform::RecvSome(static_cast<std::intptr_t>(sock_), ptr, size);
    if (n > 0) taken_ += static_cast<size_t>(n);
    return n;
  }

  socket_t sock_;
  Clock::time_point deadline_;
  std::string buf_;
  size_t pos_ = 0;
  size_t headEnd_ = 0;
  size_t taken_ = 0;  // bytes read from the socket
  std::string method_;
};

// A thread for each connection, at most kMaxConnections at once: slow
// clients hold only their own threads, and only until their time limit.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lk(mu_);
    room_.wait(lk, [this] { return running_ < kMaxConnections; });
    ++running_;
    lk.unlock();
    try {
      std::thread([this, fn] {
        fn();
        std::lock_guard<std::mutex> g(mu_);
        --running_;
        room_.notify_all();
      }).detach();
    } catch (const std::exception&) {
      // No thread to be had: serve it here, holding back the next accept.
      fn();
      std::lock_guard<std::mutex> g(mu_);
      --running_;
    }
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lk(mu_);
    room_.wait(lk, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable room_;
  int running_ = 0;
};

class CallbackHttpServer : public httplib::Server {
 public:
  CallbackHttpServer() {
    new_task_queue = [] { return new ConnectionThreads; };
  }

  // Closes the listening socket of a server that was bound but will never
  // serve.
  void CloseUnused() {
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) platform::CloseSocket(static_cast<std::intptr_t>(s));
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    ConnectionStream strm(sock, Clock::now() + kRequestTimeLimit);
    bool ok = false;
    switch (strm.ReadHead()) {
      case ConnectionStream::Head::Complete: {
        bool closed = false;
        const std::string method = strm.ExtensionMethod();
        ok = process_request(strm, true, closed, [&method](httplib::Request& req) {
          if (!method.empty()) req.method = method;
        });
        break;
      }
      case ConnectionStream::Head::TooLarge:
        strm.WriteAll("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      case ConnectionStream::Head::Ended:
        break;
    }
    platform::ShutdownWrite(static_cast<std::intptr_t>(sock));
    strm.Drain(Clock::now() + kLinger);
    platform::CloseSocket(static_cast<std::intptr_t>(sock));
    return ok;
  }
};

}  // namespace

Server::Server(std::string address, std::unique_ptr<api> handler)
    : address_(std::move(address)), handler_(std::move(handler)) {}

Server::~Server() { Shutdown(); }

void Server::Shutdown() {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& s : servers_) s->stop();
}

void Server::OnListening(std::function<void()> listening) {
  std::lock_guard<std::mutex> lk(mu_);
  onListening_ = std::move(listening);
}

Err Server::ListenAndServe() {
  std::unique_lock<std::mutex> lk(mu_);
  if (serving_) {
    auto listening = std::exchange(onListening_, nullptr);
    lk.unlock();
    if (listening) listening();
    return std::make_shared<AlreadyServingError>();
  }

  // Only the port of the address counts: the server listens on the loopback
  // interfaces, never on the machine's other networks.
  size_t colon = address_.rfind(':');
  std::string portText = colon == std::string::npos ? address_ : address_.substr(colon + 1);
  if (!AllDigits(portText) || portText.size() > 5 || std::stoi(portText) > 65535) {
    return std::make_shared<ListenError>(portText, fmt::format("listen tcp {}: invalid port", address_));
  }
  int port = std::stoi(portText);

  api* h = handler_.get();
  h->port = port;
  auto configure = [h](httplib::Server& s) {
    s.set_socket_options([](socket_t sock) { platform::ListenSocketOptions(static_cast<std::intptr_t>(sock)); });
    // Every request, whatever its method, is answered by the router before
    // cpp-httplib would read a body or turn a method away.
    s.set_pre_routing_handler([h](const httplib::Request& req, httplib::Response& res) {
      h->ServeHTTP(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
  };

  auto v4 = std::make_unique<CallbackHttpServer>();
  configure(*v4);
  platform::ClearSocketError();
  if (!v4->bind_to_port("127.0.0.1", port)) {
    std::string reason = platform::LastBindErrorText();
    return std::make_shared<ListenError>(portText, fmt::format("listen tcp 127.0.0.1:{}: bind: {}", port, reason));
  }
  // ::1 as well: a browser may resolve "localhost" there. Only a machine
  // without that address goes on with 127.0.0.1 alone.
  auto v6 = std::make_unique<CallbackHttpServer>();
  configure(*v6);
  platform::ClearSocketError();
  bool v6ok = v6->bind_to_port("::1", port);
  if (!v6ok && platform::LastBindFailure() != platform::BindFailure::NotAvailable) {
    std::string reason = platform::LastBindErrorText();
    v4->CloseUnused();
    return std::make_shared<ListenError>(portText, fmt::format("listen tcp [::1]:{}: bind: {}", port, reason));
  }

  httplib::Server* s4 = v4.get();
  httplib::Server* s6 = v6ok ? v6.get() : nullptr;
  servers_.push_back(std::move(v4));
  if (v6ok) servers_.push_back(std::move(v6));
  serving_ = true;
  auto listening = std::exchange(onListening_, nullptr);
  lk.unlock();
  if (listening) listening();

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
  a->allowedOrigin = util::OriginOf(conf->LoginCommandConfig.RedirectUrl);
  a->tokenRoute = "/" + conf->Services.HandoffRouteId + "/handoff/jwt";
  a->cancelRoute = a->tokenRoute + "/cancel";
  // A sign-in cancelled in the browser: the command did not do what was
  // asked.
  a->exitProcess = [] {
    platform::RunCleanups();
    platform::ExitNow(1);
  };
  return std::make_unique<Server>(address, std::move(a));
}

}  // namespace kestro::api
