// The HTTP client's limits against a server that misbehaves: an answer that
// stops mid-body, and one longer than the caller keeps.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.hpp"

using namespace kestro;
using namespace std::chrono_literals;

namespace {

// Answers one request with the given head and body, then keeps the
// connection open without a word until it is destroyed.
class HalfAnswer {
 public:
  HalfAnswer(std::string head, std::string body) : head_(std::move(head)), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~HalfAnswer() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/asset"; }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string out = head_ + body_;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, 30s, [this] { return done_; });
    ::close(c);
  }

  std::string head_, body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace

TEST(HttpLimits, StalledBodyIsAbandonedAfterTheStallLimit) {
  // A few bytes, then silence (libcurl averages the speed over a few
  // seconds, so a large first burst would only delay the verdict).
  HalfAnswer srv("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", std::string(4, 'x'));
  http::Request req;
  req.url = srv.Url();
  req.stallTimeout = 1s;
  size_t got = 0;
  req.onBody = [&](const char*, size_t n) {
    got += n;
    return true;
  };
  auto start = std::chrono::steady_clock::now();
  Err e = ErrOf(http::Do(req));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(e, nullptr);
  // The answer had begun: its status is kept with the failure.
  EXPECT_EQ(http::StatusBeforeFailure(e), 200);
  EXPECT_EQ(got, 4u);
  EXPECT_LT(took, 20s);
  // Says what happened, in the program's words rather than libcurl's.
  EXPECT_EQ(e->Error(), "Get \"" + srv.Url() + "\": timed out: nothing received for 1 second");
}

TEST(HttpLimits, LongerAnswerThanKeptFails) {
  HalfAnswer srv("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", std::string(5000, 'y'));
  http::Request req;
  req.url = srv.Url();
  req.maxBody = 4096;
  req.timeout = 10s;
  Err e = ErrOf(http::Do(req));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "Get \"" + srv.Url() + "\": answer body too large");
  EXPECT_EQ(http::StatusBeforeFailure(e), 200);
}

TEST(HttpErrors, WordedForUsers) {
  // libcurl's own messages ("Failed to connect … Couldn't connect to
  // server", "Received HTTP/0.9 when not allowed") name its internals; the
  // program says what happened, system errors in lower case.
  HalfAnswer garbage("\x01\x02 SSH-2.0-not-http\r\n\r\n", "");
  HalfAnswer partial("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "abc");
  struct Case {
    std::string url;
    std::chrono::milliseconds timeout;
    std::string want;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9/x", 10s, "cannot connect to 127.0.0.1 port 9: connection refused"},
      {"ftp://127.0.0.1/x", 10s, "unsupported address scheme \"ftp\" (only http and https)"},
      {garbage.Url(), 10s, "the server's answer is not HTTP"},
      {partial.Url(), 300ms, "timed out: no complete answer within 300 ms"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    http::Request req;
    req.url = c.url;
    req.timeout = c.timeout;
    Err e = ErrOf(http::Do(req));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Error(), "Get \"" + c.url + "\": " + c.want);
  }
}

namespace {

// An HTTP/1.1 server on 127.0.0.1 that keeps its connections, counts them
// and records each request as "<connection> <method> <path>". It answers
// every request with 200 "ok", except: the request numbered `drop` (from 1)
// is read and its connection closed without a word (reset with
// resetOnDrop); with closeAfterFirst the first answer is followed by a close
// (without saying so in a header).
class CountingServer {
 public:
  explicit CountingServer(int drop = 0, bool closeAfterFirst = false, bool resetOnDrop = false)
      : drop_(drop), closeAfterFirst_(closeAfterFirst), resetOnDrop_(resetOnDrop) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~CountingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : servers_) t.join();
    ::close(fd_);
  }

  std::string Url(const std::string& path = "/a") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Port() const { return port_; }
  int Connections() {
    std::lock_guard<std::mutex> lk(mu_);
    return connections_;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  void Accept() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard<std::mutex> lk(mu_);
      open_.push_back(c);
      int n = ++connections_;
      servers_.emplace_back([this, c, n] { Serve(c, n); });
    }
  }

  void Serve(int c, int conn) {
    std::string in;
    char buf[4096];
    while (true) {
      size_t head = in.find("\r\n\r\n");
      while (head == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
        head = in.find("\r\n\r\n");
      }
      size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        size_t at = in.find(name);
        if (at != std::string::npos && at < head) length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
      }
      while (in.size() < head + 4 + length) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      std::string line = in.substr(0, in.find(' ', in.find(' ') + 1));
      in.erase(0, head + 4 + length);
      int number;
      {
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(std::to_string(conn) + " " + line);
        number = static_cast<int>(requests_.size());
      }
      if (number == drop_) {
        if (resetOnDrop_) {
          linger l{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          std::lock_guard<std::mutex> lk(mu_);
          open_.erase(std::find(open_.begin(), open_.end(), c));
          ::close(c);
        } else {
          ::shutdown(c, SHUT_RDWR);
        }
        return;
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (closeAfterFirst_ && number == 1) {
        ::shutdown(c, SHUT_RDWR);
        return;
      }
    }
  }

  int drop_;
  bool closeAfterFirst_;
  bool resetOnDrop_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> servers_;
  std::vector<int> open_;
  int connections_ = 0;
  std::vector<std::string> requests_;
};

http::Request Req(const std::string& method, const std::string& url) {
  http::Request r;
  r.method = method;
  r.url = url;
  if (method != "GET") r.body = "{}";
  r.timeout = 10s;
  return r;
}

std::string Body(const http::Request& r) {
  auto answered = http::Do(r);
  return answered ? answered->body : "error: " + answered.error()->Error();
}

}  // namespace

TEST(Connections, KeptForEveryLaterRequestToTheOrigin) {
  CountingServer srv;
  for (const char* m : {"GET", "POST", "PUT", "GET"}) EXPECT_EQ(Body(Req(m, srv.Url())), "ok") << m;
  EXPECT_EQ(srv.Connections(), 1);
  EXPECT_EQ(srv.Requests(), (std::vector<std::string>{"1 GET /a", "1 POST /a", "1 PUT /a", "1 GET /a"}));
}

TEST(Connections, PreconnectOpensOneWithoutSendingAndTheRequestTakesIt) {
  CountingServer srv;
  http::Preconnect(Req("GET", srv.Url("/")));
  for (int i = 0; i < 200 && srv.Connections() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(srv.Connections(), 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(srv.Requests().empty()) << "the opening sent " << srv.Requests().front();
  EXPECT_EQ(Body(Req("POST", srv.Url("/b"))), "ok");
  EXPECT_EQ(srv.Connections(), 1);
  EXPECT_EQ(srv.Requests(), std::vector<std::string>{"1 POST /b"});
}

TEST(Connections, AConnectionTheServerClosedIsReopened) {
  CountingServer srv(0, /*closeAfterFirst=*/true);
  EXPECT_EQ(Body(Req("GET", srv.Url())), "ok");
  std::this_thread::sleep_for(100ms);
  // Nothing of the POST could have reached the server on the closed
  // connection: it goes out once, on a new one.
  EXPECT_EQ(Body(Req("POST", srv.Url("/b"))), "ok");
  EXPECT_EQ(srv.Requests(), (std::vector<std::string>{"1 GET /a", "2 POST /b"}));
}

TEST(Connections, ARequestLostOnAKeptConnectionIsSentAgainOnlyWhenThatIsSafe) {
  struct Case {
    std::string method, want;
    std::vector<std::string> seen;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "ok", {"1 GET /a", "1 GET /b", "2 GET /b"}},
           {"PUT", "ok", {"1 GET /a", "1 PUT /b", "2 PUT /b"}},
           {"DELETE", "ok", {"1 GET /a", "1 DELETE /b", "2 DELETE /b"}},
           // It may have reached the server, which may have acted on it.
           {"POST",
            "error: Post \"{}\": the server closed the connection without answering",
            {"1 GET /a", "1 POST /b"}},
       }) {
    SCOPED_TRACE(c.method);
    CountingServer srv(/*drop=*/2);
    EXPECT_EQ(Body(Req("GET", srv.Url())), "ok");
    std::string want = c.want;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, srv.Url("/b"));
    EXPECT_EQ(Body(Req(c.method, srv.Url("/b"))), want);
    EXPECT_EQ(srv.Requests(), c.seen);
  }
}

TEST(Connections, AFailureOnAConnectionOpenedAheadIsTheRequestsOwn) {
  // Not a kept connection that the server may have closed while it waited:
  // the request fails as it would on a connection of its own, once sent.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    CountingServer srv(/*drop=*/1, false, reset);
    http::Preconnect(Req("GET", srv.Url("/")));
    std::string want = reset ? "the connection broke while reading the answer: connection reset by peer"
                             : "the server closed the connection without answering";
    EXPECT_EQ(Body(Req("GET", srv.Url())), "error: Get \"" + srv.Url() + "\": " + want);
    EXPECT_EQ(srv.Requests(), std::vector<std::string>{"1 GET /a"});
    EXPECT_EQ(srv.Connections(), 1);
  }
}

TEST(Connections, WaitingForAnOpeningCountsAgainstTheRequestsLimit) {
  // Accepts, and never answers a TLS handshake.
  auto silent = std::make_unique<HalfAnswer>("", "");
  int port = std::stoi(silent->Url().substr(silent->Url().rfind(':') + 1));
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/x";
  http::Request like = Req("GET", url);
  like.connectTimeout = 1s;
  http::Preconnect(like);
  http::Request req = Req("GET", url);
  req.connectTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  Err e = ErrOf(http::Do(req));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "Get \"" + url + "\": timed out: no connection to 127.0.0.1 port " + std::to_string(port) +
                            " within 300 ms");
  // The opening ends with the server; a request without a limit waits for it.
  silent.reset();
  req.connectTimeout = 0ms;
  EXPECT_NE(ErrOf(http::Do(req)), nullptr);
}
