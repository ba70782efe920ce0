// The HTTP client's limits against a server that misbehaves: an answer that
// stops mid-body, and one longer than the caller keeps.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9/x", 10s, "cannot connect to 127.0.0.1 port 9: connection refused"},
      {"ftp://127.0.0.1/x", 10s, "unsupported address scheme \"ftp\" (only http and https)"},
      {garbage.Url(), 10s, "the server's answer is not HTTP"},
      {partial.Url(), 300ms, "timed out: no complete answer within 300 ms"},
  };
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
