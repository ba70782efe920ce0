// The platform API client: URL building, request and answer encodings, the
// error model, the token, multipart layout and every operation as it
// appears on the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "backend/service.hpp"
#include "config/configs.hpp"
#include "config_manager/config_manager.hpp"
#include "model/backend_model.hpp"
#include "result_assert.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;
using namespace kestro;
namespace bm = kestro::backend_model;
using kestro::testing::Into;
using nlohmann::json;

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Compares names without regard to case and returns the first match. A missing header and an empty
// one both give "", so tests that must tell them apart ask CountOf as well.
std::string HeaderOf(const HeaderList& hs, const std::string& name) {
  for (const auto& [k, v] : hs) {
    if (util::EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

// Counts repeated headers too, which HeaderOf would hide by stopping at the first.
int CountOf(const HeaderList& hs, const std::string& name) {
  int n = 0;
  for (const auto& [k, v] : hs) n += util::EqualsIgnoreCase(k, name);
  return n;
}

// Takes the lines of a request head or of a multipart part. Splitting at the newline leaves a
// carriage return at the end of each line, which is taken off before the line is cut at its first
// colon.
HeaderList ParseHeaderLines(const std::string& block) {
  HeaderList out;
  std::istringstream in(block);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    // Skips what is no header, such as the empty line that Serve passes in front of the first one.
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    // Keeps the order and the spelling of the names as sent; spaces are taken off the front of the
    // value but not off its end.
    out.emplace_back(line.substr(0, colon), v);
  }
  return out;
}

// A platform stand-in that keeps every request exactly as it arrived and
// answers what the test scripted. It reads the exchange itself because
// cpp-httplib discards the body of a GET, and two operations send one.
class WireServer {
 public:
  // One request as it came over the socket. The target keeps its query and its percent escapes
  // undecoded, so tests compare the exact bytes the client sent.
  struct Seen {
    std::string method, target, version, body;
    HeaderList headers;  // in the order sent
    std::string Header(const std::string& n) const { return HeaderOf(headers, n); }
    int Count(const std::string& n) const { return CountOf(headers, n); }
  };

  // Opens the socket in the test's thread and starts the serving thread last. By then the port is
  // known and the members, some of them declared after thread_, are initialised, so Loop can use
  // them at once.
  WireServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one, so tests can run side by side; getsockname below
    // reads back which it was.
    a.sin_port = 0;
    // Without a listening socket there is nothing to test against, so the process ends here
    // instead of handing out an address that does not answer.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }

  // The order matters: the flag is set first, then the shutdown wakes a blocked accept, whose
  // failure sends Loop back to the flag. The descriptors are closed after the join, when the
  // thread can no longer use them.
  ~WireServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // May wait for a request still being read; the receive timeout in Serve puts a limit on each
    // such wait.
    thread_.join();
    ::close(fd_);
    // Read without the lock, as the thread that fills the list has ended. These are the
    // connections a silent server left open.
    for (int c : held_) ::close(c);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Sets the lasting answer, used for each request until the next call, and ends a silence.
  // Replies queued with Then are not dropped and still go out first.
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lk(mu_);
    status_ = status;
    body_ = std::move(body);
    silent_ = false;
  }
  // Answers the next requests with these, in order, before the scripted
  // answer: status, extra header lines, body.
  struct Reply {
    int status;
    std::string headers;
    std::string body;
  };
  void Then(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lk(mu_);
    // Replaces what is left of an earlier queue instead of adding to it.
    replies_ = std::move(replies);
  }
  // Accepts connections and reads requests but never answers.
  void Silent() {
    // Lasts until the next Answer. Requests are still recorded, so a test can tell a client that
    // gave up waiting from one that sent nothing.
    std::lock_guard<std::mutex> lk(mu_);
    silent_ = true;
  }
  // Returns a copy made under the lock, so the caller can look through it while the serving thread
  // adds more.
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }

 private:
  // Serves one connection after another on a single thread. That suffices because Serve closes the
  // connection after one answer, and it keeps the recorded requests in the order they were
  // accepted.
  void Loop() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      // A failed accept goes back to the loop condition, which is how the destructor ends the
      // thread.
      if (c < 0) continue;
      Serve(c);
    }
  }

  void Serve(int c) {
    // Five seconds for each recv, so a client that connects and then stalls cannot hold this
    // thread, and the join in the destructor, for good.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    char tmp[65536];
    size_t headEnd;
    // A head can arrive in several pieces, so the whole buffer is searched again after each one
    // until the blank line shows up.
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      // Closed, failed or timed out before the head was complete: the connection is dropped and
      // not recorded as a request.
      if (n <= 0) {
        ::close(c);
        return;
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
    Seen s;
    std::string head = buf.substr(0, headEnd);
    std::string requestLine = head.substr(0, head.find("\r\n"));
    std::istringstream rl(requestLine);
    rl >> s.method >> s.target >> s.version;
    // Starts at the CRLF that ends the request line, so the first line handed over is empty and
    // gets skipped.
    s.headers = ParseHeaderLines(head.substr(requestLine.size()));
    // Without a Content-Length the body is taken as empty. The length must be a plain number, as
    // stoul throws on other text.
    size_t want = s.Header("Content-Length").empty() ? 0 : std::stoul(s.Header("Content-Length"));
    // The last recv may have brought the start of the body along with the head; those bytes must
    // be kept, and the loop below fetches the rest.
    s.body = buf.substr(headEnd + 4);
    while (s.body.size() < want) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      // A body that breaks off is recorded as far as it came, so the test sees the difference
      // instead of a hang.
      if (n <= 0) break;
      s.body.append(tmp, static_cast<size_t>(n));
    }
    int status;
    std::string body, extra;
    bool silent;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Recorded before the answer goes out. A test whose call has returned with an answer
      // therefore finds the request in Requests without having to wait.
      seen_.push_back(s);
      status = status_;
      body = body_;
      silent = silent_;
      // A queued reply takes the place of the lasting answer once and is then removed. With one
      // redirect queued, the first request gets the redirect and the second the lasting answer.
      if (!replies_.empty()) {
        status = replies_.front().status;
        extra = replies_.front().headers;
        body = replies_.front().body;
        replies_.erase(replies_.begin());
      }
      // Noted under the lock and left open: closing it would give the client an error at once
      // instead of letting its timeout run.
      if (silent) held_.push_back(c);
    }
    if (silent) return;
    // Connection: close goes with the single request served per connection; it keeps the client
    // from sending another on this socket.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Type: application/json\r\n" + extra +
                      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (size_t sent = 0; sent < out.size();) {
      // send may take a part of the text, so the rest is sent in further rounds. MSG_NOSIGNAL
      // turns a client that has hung up into an error return; a SIGPIPE would end the whole test
      // program.
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it in the test's thread while Loop reads it in its own,
  // without the mutex.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Guards the scripted answer, the queue, the recorded requests and the held connections, which
  // the test's thread and the serving thread share. It is not held while a socket is read or
  // written.
  std::mutex mu_;
  int status_ = 200;
  // With status 200 and "{}" a server that no test has scripted still gives a valid, empty JSON
  // record.
  std::string body_ = "{}";
  bool silent_ = false;
  std::vector<Reply> replies_;
  std::vector<Seen> seen_;
  std::vector<int> held_;
};

struct Part {
  HeaderList headers;
  std::string body;
};

// Splits a multipart/form-data body at its boundary.
std::vector<Part> SplitMultipart(const std::string& contentType, const std::string& body) {
  // Stays empty when the content type names no boundary, so the callers' checks on the number of
  // parts fail first.
  std::vector<Part> parts;
  size_t at = contentType.find("boundary=");
  if (at == std::string::npos) return parts;
  // The 9 is the length of "boundary=". The rest of the header is taken as the boundary, so it
  // must be the last parameter and stand without quotes; in the body each delimiter has two dashes
  // in front of it.
  std::string delim = "--" + contentType.substr(at + 9);
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;  // the closing delimiter
    pos += 2;                                    // CRLF after the delimiter
    // The CRLF before a delimiter belongs to the delimiter, so it is searched for together with it
    // and left out of the part. A body that itself ends with a line break keeps that break.
    size_t next = body.find("\r\n" + delim, pos);
    if (next == std::string::npos) break;
    std::string chunk = body.substr(pos, next - pos);
    size_t sep = chunk.find("\r\n\r\n");
    Part p;
    p.headers = ParseHeaderLines(chunk.substr(0, sep));
    // Cuts at the first blank line, so later blank lines stay in the part's body, as binary
    // content may hold them.
    p.body = chunk.substr(sep + 4);
    parts.push_back(std::move(p));
    // Steps over the CRLF to the delimiter itself, where the next round expects to stand.
    pos = next + 2;
  }
  return parts;
}

// Whether the logged record holds every value of the answer that the
// record knows (unknown keys of the answer are not kept).
bool Covers(const json& logged, const json& answer) {
  // Compares recursively in one direction: what the answer holds must be in the log, while further
  // members of the logged record do not matter. An answer {"id":"e1"} is covered by a record that
  // also has an empty name.
  if (answer.is_object()) {
    if (!logged.is_object()) return false;
    for (const auto& [k, v] : answer.items()) {
      // contains is asked first both to let unknown members pass and because operator[] on a const
      // document needs the key to exist.
      if (logged.contains(k) && !Covers(logged[k], v)) return false;
    }
    return true;
  }
  if (answer.is_array()) {
    // Lists must have the same length and agree place by place, so a dropped or moved element is
    // noticed.
    if (!logged.is_array() || logged.size() != answer.size()) return false;
    for (size_t i = 0; i < answer.size(); ++i) {
      if (!Covers(logged[i], answer[i])) return false;
    }
    return true;
  }
  return logged == answer;
}

// Reads bytes as they are, and gives an empty string for a file that cannot be opened.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the old content. The stream closes on return, so the text is in the file before the
// next line of the test runs.
void Spit(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// A home folder of its own with logging on and a stored token, a local
// platform, and a client pointed at it.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process number and test name keep the folders of tests that run at the same time apart; what
    // an earlier run may have left under that name is removed next.
    home = fs::temp_directory_path() / ("kestro-backend-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home / ".kestro");
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    // Set before the service is created, so that the log and the settings are looked up in this
    // folder and not in the home of whoever runs the tests.
    setenv("HOME", home.c_str(), 1);
    Spit(home / ".kestro" / "kestro-cli.log", "");
    // Differs from the token passed to the service below, so the Authorization header shows
    // whether the stored or the start-up token was used.
    Spit(settings(), "token: Bearer stored.jwt.value\n");
    conf.BackendAPI.Url = server.Url();
    conf.Version = "1.2.5";
    // The service gets pointers to conf and store. Tests change the address or the run token in
    // conf later and expect the next request to follow.
    svc = std::make_unique<backend::service>(&conf, "Bearer startup.jwt", &store);
  }
  void TearDown() override {
    setenv("HOME", oldHome.c_str(), 1);
    fs::remove_all(home);
  }

  fs::path settings() const { return home / ".kestro" / "environment.yaml"; }

  // Expects one JSON document per line; a line that is none throws and fails the test.
  std::vector<json> Log() const {
    std::vector<json> out;
    std::istringstream in(Slurp(home / ".kestro" / "kestro-cli.log"));
    for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
    return out;
  }
  // The last record whose message (info) or action (error) is `name`.
  json Entry(const std::string& name) const {
    // Stays null when nothing matches, which tests use to show that something was not logged. Of
    // several matches the last one wins, so clear the log before looking for the record of one
    // call.
    json found;
    for (const auto& r : Log()) {
      if (r.value("message", "") == name || r.value("action", "") == name) found = r;
    }
    return found;
  }
  void ClearLog() { Spit(home / ".kestro" / "kestro-cli.log", ""); }

  // For tests with a single request. A wrong count is reported without ending the test, and the
  // empty record returned then keeps the caller from reading past the end.
  WireServer::Seen Only() {
    auto all = server.Requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? WireServer::Seen{} : all.back();
  }

  fs::path home;
  std::string oldHome;
  WireServer server;
  config::Configs conf;
  config_manager::vCfg store;
  // Declared last and so destroyed first, while conf, store and the server it was given are still
  // there.
  std::unique_ptr<backend::service> svc;
};

}  // namespace

// ---- URL building -------------------------------------------------------------

TEST(BackendURL, JoinsCleansAndSortsTheQuery) {
  // The table covers three things: the base's path is cleaned and gets /api/v1 before the
  // operation's path, the query is sorted by key, and it is form-encoded. "//a/./b/../c//" thus
  // becomes "/a/c", and the value "a b&c=d" becomes "a+b%26c%3Dd", with a plus for the space.
  struct Case {
    std::string base, path;
    backend::Query query;
    std::string want;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"https://api.example.test", "/package/search", {}, "https://api.example.test/api/v1/package/search"},
      {"https://api.example.test/", "/environments", {{"all", "true"}},
       "https://api.example.test/api/v1/environments?all=true"},
      {"https://api.example.test/prefix", "/clouds", {}, "https://api.example.test/prefix/api/v1/clouds"},
      {"https://api.example.test/prefix/", "/task/t1/status", {}, "https://api.example.test/prefix/api/v1/task/t1/status"},
      {"http://127.0.0.1:8080//a/./b/../c//", "/x", {}, "http://127.0.0.1:8080/a/c/api/v1/x"},
      {"https://api.example.test", "/environment/", {}, "https://api.example.test/api/v1/environment/"},
      {"https://api.example.test", "/setup/preflight", {{"vendor", "a b&c=d"}, {"provider", "aws"}},
       "https://api.example.test/api/v1/setup/preflight?provider=aws&vendor=a+b%26c%3Dd"},
      {"https://api.example.test", "/package/versions", {{"package", "@velakestro/postgres"}},
       "https://api.example.test/api/v1/package/versions?package=%40velakestro%2Fpostgres"},
      {"https://api.example.test", "/package/versions", {{"package", ""}},
       "https://api.example.test/api/v1/package/versions?package="},
      {"https://api.example.test", "/q", {{"name", "\xc3\xa9t\xc3\xa9~_.-"}},
       "https://api.example.test/api/v1/q?name=%C3%A9t%C3%A9~_.-"},
      // The base's own query is kept, merged and re-encoded in key order.
      {"https://api.example.test/p?z=9&all=false&all=no", "/clouds", {{"all", "true"}},
       "https://api.example.test/p/api/v1/clouds?all=true&z=9"},
      {"https://api.example.test/p?b=two+words&a=%41", "/clouds", {},
       "https://api.example.test/p/api/v1/clouds?a=A&b=two+words"},
      // A path parameter is inserted as it is, but cannot start a query.
      {"https://api.example.test", "/task/a?b#c/status", {}, "https://api.example.test/api/v1/task/a%3Fb%23c/status"},
      {"https://api.example.test", "/deployment/d%2F1/approve", {},
       "https://api.example.test/api/v1/deployment/d%2F1/approve"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.path);
    config::Configs conf;
    conf.BackendAPI.Url = c.base;
    // Building an address needs neither a token nor a settings store, so both are left out.
    backend::service s(&conf, "", nullptr);
    std::string got;
    // Into puts the value into got and hands back the error, which is null on success; most tests
    // here take results this way.
    ASSERT_EQ(Into(s.buildURL(c.path, c.query), got), nullptr);
    // An own parameter replaces all values of that name in the base's query:
    // "z=9&all=false&all=no" with all=true leaves "all=true&z=9".
    EXPECT_EQ(got, c.want);
  }
}

TEST(BackendURL, RejectsWhatIsNoURL) {
  struct Case {
    std::string base, path, want;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"", "/clouds", "the platform address \"\" is not a valid URL"},
      {"api.example.test", "/clouds", "the platform address \"api.example.test\" is not a valid URL"},
      {"https://api.example.test", "/task/50%zz/status", "invalid escape \"%zz\" in the request path"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.path);
    config::Configs conf;
    conf.BackendAPI.Url = c.base;
    backend::service s(&conf, "", nullptr);
    std::string got;
    Err e = Into(s.buildURL(c.path, {}), got);
    // An address without a scheme is refused like an empty one, and a broken escape in the path is
    // refused before anything is sent.
    ASSERT_NE(e, nullptr);
    // Looks for a part of the text, so the message may say more around it.
    EXPECT_NE(e->Error().find(c.want), std::string::npos) << e->Error();
  }
}

// ---- request encodings --------------------------------------------------------

TEST(BackendRecords, RequestEncodingsKeepOrderAndOmitEmptyMembers) {
  // The minimal form: the three empty texts must vanish from the JSON, not appear as "". The full
  // form below sets them and expects each at its own place in the member order.
  bm::PostCloudRequest cloud{.RoleArnId = "arn:aws:iam::1:role/r",
                             .CloudFormationStackId = "stack-1",
                             .AccountId = "123",
                             .AccountSlug = "",
                             .AccountName = "",
                             .Provider = "aws",
                             .Environment = ""};
  bm::PostCloudRequest full = cloud;
  full.AccountSlug = "acc";
  full.AccountName = "Account";
  full.Environment = "prod";
  // A null Props has to become {}, as the expected text shows; a plain dump would write null.
  bm::PostPackageInstallRequest nullProps{.Package = "p", .Version = "1", .Force = false, .Env = "", .Props = nullptr};
  struct Case {
    std::string name;
    // The ordered document keeps the members as they were inserted, which the comparison of texts
    // relies on. Props is a plain json value inside it and comes out sorted, so size and name are
    // written as name, size.
    nlohmann::ordered_json j;
    std::string want;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"search", bm::ToJSON(bm::PostPackageSearchRequest{"*pg*", "desc"}), R"({"query":"*pg*","sort":"desc"})"},
      {"install defaults", bm::ToJSON(bm::PostPackageInstallRequest{}),
       R"({"package":"","version":"","force":false,"props":{}})"},
      {"install full",
       bm::ToJSON(bm::PostPackageInstallRequest{.Package = "@v/pg",
                                                .Version = "1.2.3",
                                                .Force = true,
                                                .Env = "production",
                                                .Props = json{{"size", 2}, {"name", "db"}}}),
       R"({"package":"@v/pg","version":"1.2.3","force":true,"env":"production","props":{"name":"db","size":2}})"},
      {"install null props", bm::ToJSON(nullProps), R"({"package":"p","version":"1","force":false,"props":{}})"},
      {"get", bm::ToJSON(bm::PostPackageGetRequest{"p"}), R"({"package":"p"})"},
      {"status", bm::ToJSON(bm::PostPackageStatusRequest{"p"}), R"({"package":"p"})"},
      {"environment", bm::ToJSON(bm::PostEnvironmentRequest{true, "staging"}), R"({"default":true,"name":"staging"})"},
      {"put slug only", bm::ToJSON(bm::PutEnvironmentRequest{"prod", ""}), R"({"slug":"prod"})"},
      {"put id only", bm::ToJSON(bm::PutEnvironmentRequest{"", "e1"}), R"({"id":"e1"})"},
      {"put nothing", bm::ToJSON(bm::PutEnvironmentRequest{}), "{}"},
      {"delete both", bm::ToJSON(bm::DeleteEnvironmentRequest{"prod", "e1"}), R"({"slug":"prod","id":"e1"})"},
      {"cloud minimal", bm::ToJSON(cloud),
       R"({"roleArnId":"arn:aws:iam::1:role/r","cloudFormationStackId":"stack-1","accountId":"123","provider":"aws"})"},
      {"cloud full", bm::ToJSON(full),
       R"({"roleArnId":"arn:aws:iam::1:role/r","cloudFormationStackId":"stack-1","accountId":"123","accountSlug":"acc","accountName":"Account","provider":"aws","environment":"prod"})"},
      {"vendor setup", bm::ToJSON(bm::PostVendorSetupRequest{"acme", cloud}),
       R"({"vendor":"acme","cloud":{"roleArnId":"arn:aws:iam::1:role/r","cloudFormationStackId":"stack-1","accountId":"123","provider":"aws"}})"},
      {"task", bm::ToJSON(bm::GetTaskStatusRequest{"t1"}), R"({"taskId":"t1"})"},
      {"texts escaped, UTF-8 kept, bad bytes replaced",
       bm::ToJSON(bm::PostPackageSearchRequest{"a\"b\\c\n\xc3\xa9", "x\xff"}),
       "{\"query\":\"a\\\"b\\\\c\\n\xc3\xa9\",\"sort\":\"x\xef\xbf\xbd\"}"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the bytes of the body, not the parsed value. The invalid byte 0xFF is expected back
    // as EF BF BD, the UTF-8 form of the replacement character, instead of an exception.
    EXPECT_EQ(bm::Marshal(c.j), c.want);
  }
}

// ---- answer decoding ----------------------------------------------------------

TEST(BackendRecords, AnswersDecodeLeniently) {
  bm::GetTaskStatusResponse task;
  EXPECT_EQ(bm::Decode(R"({"task":"t1","status":"processing","unknown":[1,2],
      "deployments":{"total":3,"states":{"done":1,"running":2,"gone":null}}})",
                       task),
            "");
  // An unknown member before "deployments" is skipped without disturbing those after it.
  EXPECT_EQ(task.Task, "t1");
  EXPECT_EQ(task.Status, "processing");
  EXPECT_EQ(task.Deployments.Total, 3);
  // The null count stays in the map as 0; leaving it out would lose the state's name.
  EXPECT_EQ(task.Deployments.States, (std::map<std::string, int64_t>{{"done", 1}, {"running", 2}, {"gone", 0}}));

  bm::GetPackageVersionsResponse versions;
  EXPECT_EQ(bm::Decode(R"({"package_info":{"name":"pg","verified_at":"2024","downloads":9007199254740993},
      "versions":[{"version":"1.0.0","downloads":3},null]})",
                       versions),
            "");
  EXPECT_EQ(versions.Info.VerifiedAt, "2024");
  // One above 2 to the power of 53, which a double cannot hold: it would come back as
  // 9007199254740992 if the number went through one.
  EXPECT_EQ(versions.Info.Downloads, 9007199254740993);
  // The null element counts as a version with empty fields, so the list has two entries. Fatal,
  // because both are indexed next.
  ASSERT_EQ(versions.Versions.size(), 2u);
  EXPECT_EQ(versions.Versions[0].Downloads, 3);
  EXPECT_EQ(versions.Versions[1].Version, "");

  // Missing and null members leave zero values.
  bm::PostPackageInstallResponse install;
  // Set beforehand to show that a decode replaces the whole record: "task" is missing from the
  // answer and must not keep the old text.
  install.Task = "stale";
  EXPECT_EQ(bm::Decode(R"({"plan":null,"completed":true})", install), "");
  EXPECT_EQ(install.Task, "");
  EXPECT_TRUE(install.Completed);
  EXPECT_TRUE(install.Error.is_null());
  EXPECT_EQ(bm::Decode(R"({"error":{"code":"E1"}})", install), "");
  // The error member has no fixed shape and is kept as the JSON that came.
  EXPECT_EQ(install.Error, json({{"code", "E1"}}));

  // Starts with one element, so an empty list afterwards shows that the old content was replaced
  // and not added to.
  std::vector<bm::EnvironmentResponse> envs{bm::EnvironmentResponse{}};
  EXPECT_EQ(bm::Decode("[]", envs), "");
  EXPECT_TRUE(envs.empty());
  // For a list, null means empty, and blanks around it are allowed; for a single record null is a
  // fault.
  EXPECT_EQ(bm::Decode(" null ", envs), "");
  EXPECT_TRUE(envs.empty());
  EXPECT_EQ(bm::Decode(R"([{"id":"e1","is_default":true,"cloud_account":"c"},{"slug":"s"}])", envs), "");
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_TRUE(envs[0].IsDefault);
  EXPECT_EQ(envs[0].CloudAccount, "c");
  EXPECT_EQ(envs[1].Slug, "s");
}

TEST(BackendRecords, AnswersOfAnotherShapeFail) {
  // list chooses the target type. The same body can be good for one and wrong for the other: "[]"
  // is refused as a record and "{}" as a list.
  struct Case {
    std::string name, body, want;
    bool list;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"empty", "", "unexpected end of JSON input", false},
      {"blank", " \n", "unexpected end of JSON input", true},
      {"html", "<html>oops</html>", "invalid character '<' looking for beginning of value", false},
      {"cut short", R"({"id":"e1")", "unexpected end of JSON input", false},
      {"trailing garbage", "{} x", "invalid character 'x'", false},
      {"array for a record", "[]", "cannot unmarshal array into value of type EnvironmentResponse", false},
      {"null for a record", "null", "cannot unmarshal null into value of type EnvironmentResponse", false},
      {"object for a list", "{}", "cannot unmarshal object into value of type []EnvironmentResponse", true},
      {"text for a flag", R"({"is_default":"true"})",
       "cannot unmarshal string into field EnvironmentResponse.is_default of type bool", false},
      {"number for a text", R"({"name":5})", "cannot unmarshal number into field EnvironmentResponse.name of type string",
       false},
      {"bad list element", R"([{"id":1}])", "cannot unmarshal number into field EnvironmentResponse.id", true},
      {"text element", R"(["e1"])", "cannot unmarshal string into value of type EnvironmentResponse", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    if (c.list) {
      bm::EnvironmentResponse kept;
      kept.Id = "kept";
      // One marked element in the target shows afterwards whether a failed decode has touched it;
      // the single record below is marked the same way.
      std::vector<bm::EnvironmentResponse> out{kept};
      why = bm::Decode(c.body, out);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].Id, "kept");  // untouched on failure
    } else {
      bm::EnvironmentResponse out;
      out.Id = "kept";
      why = bm::Decode(c.body, out);
      EXPECT_EQ(out.Id, "kept");
    }
    // A part of the message is enough here, as some messages go on with an offset or a type.
    EXPECT_NE(why.find(c.want), std::string::npos) << why;
  }
  bm::Package pkg;
  // A count must be a whole number within int64: a fraction is not rounded, and
  // 18446744073709551615 is not wrapped to -1.
  EXPECT_NE(bm::Decode(R"({"downloads":1.5})", pkg), "");
  EXPECT_NE(bm::Decode(R"({"downloads":18446744073709551615})", pkg), "");
  bm::GetTaskStatusResponse task;
  // The same strictness holds inside nested records: a count written as a text, then a list where
  // an object belongs.
  EXPECT_NE(bm::Decode(R"({"deployments":{"states":{"done":"1"}}})", task), "");
  EXPECT_NE(bm::Decode(R"({"deployments":[]})", task), "");
}

// ---- the request ----------------------------------------------------------------

TEST(BackendRequest, FixedHeadersAndLimits) {
  config::Configs conf;
  conf.BackendAPI.Url = "https://api.example.test";
  conf.Version = "9.8.7";
  // Without a settings store the token given here is the one sent, and it goes into the header
  // unchanged, with no scheme put before it.
  backend::service s(&conf, "Token abc", nullptr);
  http::Request r;
  ASSERT_EQ(Into(s.createRequest("POST", "https://api.example.test/api/v1/x", "{}", "application/json"), r), nullptr);
  // The full set is compared, so an added header makes this fail as well as a missing one.
  EXPECT_EQ(r.headers, (http::Headers{{"Content-Type", "application/json"},
                                      {"User-Agent", "kestro-cli/9.8.7"},
                                      {"Authorization", "Token abc"}}));
  EXPECT_EQ(backend::kRequestTimeout, std::chrono::seconds(300));
  EXPECT_EQ(r.timeout, std::chrono::seconds(300));
  // Connecting gets the same limit as the whole request, so a slow connection is not given up
  // earlier than a slow answer.
  EXPECT_EQ(r.connectTimeout, std::chrono::seconds(300));
  EXPECT_EQ(r.maxBody, backend::kMaxAnswer);
  // NoProxyFromTheEnvironment checks on the wire what this flag sets.
  EXPECT_FALSE(r.useEnvironmentProxy);
  EXPECT_TRUE(r.http11);
  // A method with a space would break the request line, so it is refused when the request is
  // built, not when it is sent.
  Err e = Into(s.createRequest("BAD METHOD", "https://api.example.test/", "", "application/json"), r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "invalid request method \"BAD METHOD\"");
}

// ---- every operation on the wire ----------------------------------------------

TEST_F(BackendTest, EveryOperationOnTheWire) {
  // The results live outside the table because the lambdas capture them by reference: call fills
  // one and verify reads it afterwards. Several rows share a result, so verify must run before the
  // next row's call.
  bm::DeleteEnvironmentResponse deleted;
  std::vector<bm::GetCloudsResponse> clouds;
  std::vector<bm::GetEnvironmentsResponse> envs;
  bm::GetPackageVersionsResponse versions;
  bm::GetSetupPreflightResponse preflight;
  bm::GetTaskStatusResponse task;
  bm::PostApproveDeploymentResponse approved;
  bm::PostCloudResponse cloud;
  bm::PostEnvironmentResponse created;
  bm::PostPackageGetResponse got;
  bm::PostPackageInstallResponse install;
  bm::PostPackageSearchResponse search;
  bm::PostPackageStatusResponse status;
  bm::PostVendorSetupResponse vendor;
  bm::PutEnvironmentResponse enabled;
  // Slug and environment are empty and must be missing from the expected bodies of PostCloud and
  // PostVendorSetup.
  bm::PostCloudRequest cloudReq{.RoleArnId = "arn:r",
                                .CloudFormationStackId = "stack",
                                .AccountId = "123",
                                .AccountSlug = "",
                                .AccountName = "Main",
                                .Provider = "aws",
                                .Environment = ""};

  // One row is a whole exchange: the call, the method, target and body it must put on the wire,
  // the answer it gets, and a check of the decoded result. op is also the name under which the
  // answer is logged.
  struct Case {
    std::string op;
    std::function<Err()> call;
    std::string method, target, body, answer;
    std::function<void()> verify;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"DeleteEnvironment", [&] { return Into(svc->DeleteEnvironment({.Slug = "prod", .Id = ""}), deleted); }, "DELETE",
       "/api/v1/environment", R"({"slug":"prod"})", R"({"id":"e1","slug":"prod","is_active":false})",
       [&] { EXPECT_EQ(deleted.Id, "e1"); }},
      {"GetClouds", [&] { return Into(svc->GetClouds({.All = false}), clouds); }, "GET", "/api/v1/clouds", "",
       R"([{"id":"c1","assume_role_arn":"arn:x","extra":true}])",
       [&] {
         // ASSERT leaves this lambda, not the test, which is enough to keep the next line from
         // indexing an empty list.
         ASSERT_EQ(clouds.size(), 1u);
         EXPECT_EQ(clouds[0].AssumeRoleArn, "arn:x");
       }},
      {"GetClouds", [&] { return Into(svc->GetClouds({.All = true}), clouds); }, "GET", "/api/v1/clouds?all=true", "", "[]",
       [&] { EXPECT_TRUE(clouds.empty()); }},
      {"GetEnvironments", [&] { return Into(svc->GetEnvironments({.All = false}), envs); }, "GET", "/api/v1/environments",
       "", "[]", [&] { EXPECT_TRUE(envs.empty()); }},
      {"GetEnvironments", [&] { return Into(svc->GetEnvironments({.All = true}), envs); }, "GET",
       "/api/v1/environments?all=true", "", R"([{"name":"a","is_default":true},{"name":"b"}])",
       [&] {
         ASSERT_EQ(envs.size(), 2u);
         EXPECT_TRUE(envs[0].IsDefault);
       }},
      {"GetPackageVersions", [&] { return Into(svc->GetPackageVersions({"@velakestro/postgres"}), versions); }, "GET",
       "/api/v1/package/versions?package=%40velakestro%2Fpostgres", "",
       R"({"package_info":{"name":"@velakestro/postgres","version":"1.2.3"},"versions":[{"version":"1.2.3","downloads":4}]})",
       [&] {
         EXPECT_EQ(versions.Info.Version, "1.2.3");
         ASSERT_EQ(versions.Versions.size(), 1u);
       }},
      {"GetPackageVersions", [&] { return Into(svc->GetPackageVersions({""}), versions); }, "GET",
       "/api/v1/package/versions?package=", "", "{}", [&] { EXPECT_TRUE(versions.Versions.empty()); }},
      {"GetSetupPreflight", [&] { return Into(svc->GetSetupPreflight({"", "aws"}), preflight); }, "GET",
       "/api/v1/setup/preflight?provider=aws", "", R"({"template_url":"https://t","external_id":"x"})",
       [&] { EXPECT_EQ(preflight.TemplateUrl, "https://t"); }},
      {"GetSetupPreflight", [&] { return Into(svc->GetSetupPreflight({"acme", "aws"}), preflight); }, "GET",
       "/api/v1/setup/preflight?provider=aws&vendor=acme", "", "{}", [&] { EXPECT_EQ(preflight.TemplateUrl, ""); }},
      {"GetSetupPreflight", [&] { return Into(svc->GetSetupPreflight({"", ""}), preflight); }, "GET",
       "/api/v1/setup/preflight", "", "{}", [] {}},
      {"GetTaskStatus", [&] { return Into(svc->GetTaskStatus({"t1"}), task); }, "GET", "/api/v1/task/t1/status",
       R"({"taskId":"t1"})", R"({"task":"t1","status":"waiting_for_input","deployments":{"total":1,"states":{"x":1}}})",
       [&] { EXPECT_EQ(task.Status, "waiting_for_input"); }},
      {"PostApproveDeployment", [&] { return Into(svc->PostApproveDeployment({"d1"}), approved); }, "POST",
       "/api/v1/deployment/d1/approve", "", R"({"deployment":"d1","stage":"apply"})",
       [&] { EXPECT_EQ(approved.Stage, "apply"); }},
      {"PostCloud", [&] { return Into(svc->PostCloud(cloudReq), cloud); }, "POST", "/api/v1/cloud",
       R"({"roleArnId":"arn:r","cloudFormationStackId":"stack","accountId":"123","accountName":"Main","provider":"aws"})",
       R"({"id":"c9","is_active":true})", [&] { EXPECT_TRUE(cloud.IsActive); }},
      {"PostEnvironment", [&] { return Into(svc->PostEnvironment({false, "staging"}), created); }, "POST",
       "/api/v1/environment", R"({"default":false,"name":"staging"})", R"({"id":"e2","name":"staging"})",
       [&] { EXPECT_EQ(created.Id, "e2"); }},
      {"PostPackageGet", [&] { return Into(svc->PostPackageGet({"pg"}), got); }, "GET", "/api/v1/package/get",
       R"({"package":"pg"})", R"({"version":"2.0.0","downloaded":true})", [&] { EXPECT_TRUE(got.Downloaded); }},
      {"PostPackageInstall",
       [&] {
         return Into(svc->PostPackageInstall({.Package = "pg", .Version = "1.2.3", .Force = false, .Env = "", .Props = json::object()}), install);
       },
       "POST", "/api/v1/package/install", R"({"package":"pg","version":"1.2.3","force":false,"props":{}})",
       R"({"task":"t1","blueprintDeployment":"b1","artifactDeployment":"a1"})",
       [&] { EXPECT_EQ(install.BlueprintDeployment, "b1"); }},
      {"PostPackageInstall",
       [&] {
         return Into(svc->PostPackageInstall(
             {.Package = "pg", .Version = "1", .Force = true, .Env = "production", .Props = json{{"size", "m"}}}), install);
       },
       "POST", "/api/v1/package/install",
       R"({"package":"pg","version":"1","force":true,"env":"production","props":{"size":"m"}})", R"({"task":"t2"})",
       [&] { EXPECT_EQ(install.Task, "t2"); }},
      {"PostPackageSearch", [&] { return Into(svc->PostPackageSearch({"*pg*", "desc"}), search); }, "POST",
       "/api/v1/package/search", R"({"query":"*pg*","sort":"desc"})",
       R"({"packages":[{"name":"pg"},{"name":"pg2"}],"results":2,"total":5})",
       [&] {
         ASSERT_EQ(search.Packages.size(), 2u);
         EXPECT_EQ(search.Total, 5);
       }},
      {"PostPackageStatus", [&] { return Into(svc->PostPackageStatus({"pg"}), status); }, "POST", "/api/v1/package/status",
       R"({"package":"pg"})", R"({"version":"1","inUse":true})", [&] { EXPECT_TRUE(status.InUse); }},
      {"PostVendorSetup", [&] { return Into(svc->PostVendorSetup({"acme", cloudReq}), vendor); }, "POST",
       "/api/v1/vendor/setup",
       R"({"vendor":"acme","cloud":{"roleArnId":"arn:r","cloudFormationStackId":"stack","accountId":"123","accountName":"Main","provider":"aws"}})",
       R"({"slug":"acme-aws"})", [&] { EXPECT_EQ(vendor.Slug, "acme-aws"); }},
      {"PutEnvironment", [&] { return Into(svc->PutEnvironment({.Slug = "prod", .Id = ""}), enabled); }, "PUT",
       "/api/v1/environment", R"({"slug":"prod"})", R"({"is_active":true})", [&] { EXPECT_TRUE(enabled.IsActive); }},
  };
  // clang-format on

  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.target);
    server.Answer(200, c.answer);
    // Some operations occur in several rows; without this a record of an earlier row could satisfy
    // the checks below.
    ClearLog();
    Err e = c.call();
    ASSERT_EQ(e, nullptr) << model::Text(e);
    auto all = server.Requests();
    // The server keeps the requests of all rows, so the count must grow by exactly one: a call
    // that asked twice would fail here.
    ASSERT_EQ(all.size(), ++seen);
    const auto& r = all.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.body, c.body);
    // A GET without a body carries no length, while other methods send one even when it is 0, as
    // PostApproveDeployment does. The GETs with a body, such as PostPackageGet, give its size.
    EXPECT_EQ(r.Header("Content-Length"), c.method == "GET" && c.body.empty() ? "" : std::to_string(c.body.size()));
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), "kestro-cli/1.2.5");
    // Counted as well as read, since a second Authorization header would not show in the value.
    EXPECT_EQ(r.Count("Authorization"), 1);
    EXPECT_EQ(r.Header("Authorization"), "Bearer stored.jwt.value");
    // The server sends no interim answer, so a client that announced its body with Expect would
    // wait for one.
    EXPECT_EQ(r.Count("Expect"), 0);

    json sent = Entry("send " + c.method + " request");
    EXPECT_EQ(sent.value("url", ""), server.Url() + c.target);
    // An exact comparison, which also shows that the Authorization header, and with it the token,
    // is not written to the log.
    EXPECT_EQ(sent["headers"], json({{"Content-Type", {"application/json"}}, {"User-Agent", {"kestro-cli/1.2.5"}}}));
    json answered = Entry(c.op + " backend response");
    ASSERT_TRUE(answered.is_object());
    // One-way on purpose of the check: members the record does not know, such as "extra", are
    // absent from the log, and unset ones are present with zero values.
    EXPECT_TRUE(Covers(answered["response"], json::parse(c.answer))) << answered["response"].dump();
    c.verify();
  }
  // The log shows the decoded record with every member, not the raw answer.
  server.Answer(200,
                R"({"task":"t1","status":"waiting_for_input","deployments":{"total":1,"states":{"x":1}},"more":0})");
  ASSERT_EQ(Into(svc->GetTaskStatus({"t1"}), task), nullptr);
  // Compared exactly this time: "more" must be gone.
  EXPECT_EQ(
      Entry("GetTaskStatus backend response")["response"],
      json({{"task", "t1"}, {"status", "waiting_for_input"}, {"deployments", {{"total", 1}, {"states", {{"x", 1}}}}}}));
}

TEST_F(BackendTest, FailuresAreLoggedUnderTheOperationAndReturnedUnchanged) {
  // entry is the action under which the failure is logged. PostPackageSearch is logged under its
  // bare name, the others here with " req" after it.
  struct Case {
    std::string entry;
    std::function<Err()> call;
  };
  bm::PostPackageSearchResponse search;
  bm::GetTaskStatusResponse task;
  bm::PutEnvironmentResponse env;
  std::vector<bm::GetCloudsResponse> clouds;
  bm::GetPackageVersionsResponse versions;
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"PostPackageSearch", [&] { return Into(svc->PostPackageSearch({"*x*", "desc"}), search); }},
      {"GetTaskStatus req", [&] { return Into(svc->GetTaskStatus({"t1"}), task); }},
      {"PutEnvironment req", [&] { return Into(svc->PutEnvironment({"prod", ""}), env); }},
      {"GetClouds req", [&] { return Into(svc->GetClouds({}), clouds); }},
      {"GetPackageVersions req", [&] { return Into(svc->GetPackageVersions({"nope"}), versions); }},
  };
  // clang-format on
  server.Answer(404, R"({"statusCode":404,"error":"Not Found","message":"no such blueprint"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ClearLog();
    Err e = c.call();
    ASSERT_NE(e, nullptr);
    // Looks for the error by its type; callers depend on getting at the status this way, so the
    // operation must not replace the error by a text of its own.
    const auto* be = model::As<model::BackStatusError>(e);
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(be->StatusCode, 404);
    EXPECT_EQ(e->Error(), "StatusCode: 404, Error: Not Found, Message: no such blueprint");
    json rec = Entry(c.entry);
    EXPECT_EQ(rec.value("level", ""), "error");
    // The log has the same text that the caller gets, so a user's message can be found there.
    EXPECT_EQ(rec.value("error", ""), e->Error());
    EXPECT_TRUE(Entry(c.entry + " backend response").is_null());
  }

  // An answer that does not decode: "Unmarshal" in the log, the shared
  // error returned.
  struct Bad {
    // The four answers are a list for a record, a record for a list, nothing at all, and HTML. All
    // come with status 200, so it is the decoding that fails and not the status.
    std::string answer;
    std::function<Err()> call;
  };
  bm::PostEnvironmentResponse created;
  std::vector<bm::GetEnvironmentsResponse> envs;
  const std::vector<Bad> bad = {
      {"[]",
       [&] {
         return Into(svc->PostEnvironment({false, "x"}), created);
       }},
      {"{}", [&] { return Into(svc->GetEnvironments({}), envs); }},
      {"", [&] { return Into(svc->GetTaskStatus({"t1"}), task); }},
      {"<html>502</html>",
       [&] {
         return Into(svc->PostPackageSearch({"*x*", "desc"}), search);
       }},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.answer);
    ClearLog();
    server.Answer(200, b.answer);
    Err e = b.call();
    // Compares with the shared error object itself, not just its text, so callers can recognise it
    // the same way.
    EXPECT_EQ(e, backend::InvalidServerResponse());
    // Needed beside the line above, which would also hold if both sides were null.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Error(), "Invalid server response");
    EXPECT_FALSE(Entry("Unmarshal").is_null());
  }
  // A success without a body: nothing to decode.
  server.Answer(204, "");
  bm::PostApproveDeploymentResponse approved;
  // Status 204 is a success for the transport, but the operation needs a record, and an empty body
  // is none.
  EXPECT_EQ(Into(svc->PostApproveDeployment({"d1"}), approved), backend::InvalidServerResponse());
}

// ---- the error model ------------------------------------------------------------

TEST_F(BackendTest, ErrorModel) {
  // The table separates three outcomes: below 400 the body is returned untouched, from 400 on a
  // JSON object becomes a BackStatusError, and another body becomes a text that names the request.
  // In the second the HTTP status counts: 500 wins over a "statusCode" of 418.
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string want;  // the body on success, else the error text
    int code;          // BackStatusError's status, 0 when none
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {200, R"({"a":1})", true, R"({"a":1})", 0},
      {399, "plain text", true, "plain text", 0},
      {204, "", true, "", 0},
      {400, R"({"error":"Bad Request","message":"no name"})", false, "StatusCode: 400, Error: Bad Request, Message: no name",
       400},
      {500, R"({"statusCode":418,"error":"teapot","message":"short and stout","trace":[1]})", false,
       "StatusCode: 500, Error: teapot, Message: short and stout", 500},
      {503, "{}", false, "StatusCode: 503, Error: , Message: ", 503},
      // Which answer did not decode, and from where ({at}): what the user can
      // look into (an HTML page of a gateway says more by its status).
      {500, "", false, "failed to unmarshal error response: the answer is empty (HTTP 500 from {at})", 0},
      {502, "<html><body>Bad gateway</body></html>", false,
       "failed to unmarshal error response: the answer is not JSON (HTTP 502 from {at})", 0},
      {404, "[]", false, "failed to unmarshal error response: the answer is a list, not a JSON object (HTTP 404 from {at})",
       0},
      {400, R"({"statusCode":"400"})", false,
       "failed to unmarshal error response: its \"statusCode\" is a text, not a whole number (HTTP 400 from {at})", 0},
      {400, R"({"statusCode":400.5})", false,
       "failed to unmarshal error response: its \"statusCode\" is not a whole number (HTTP 400 from {at})", 0},
      {400, R"({"message":["a"]})", false,
       "failed to unmarshal error response: its \"message\" is a list, not a text (HTTP 400 from {at})", 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    ClearLog();
    server.Answer(c.status, c.body);
    // A starting text that no answer has, so the 204 row shows that the result was really set to
    // empty.
    std::string out = "unchanged";
    Err e = Into(svc->makeRequest("GET", "/anything", "", {}), out);
    if (c.ok) {
      ASSERT_EQ(e, nullptr) << model::Text(e);
      EXPECT_EQ(out, c.want);
      continue;
    }
    ASSERT_NE(e, nullptr);
    std::string want = c.want;
    // The address holds a port known only at run time, so the table has a mark of four characters
    // in its place.
    if (size_t at = want.find("{at}"); at != std::string::npos) {
      want.replace(at, 4, "GET " + server.Url() + "/api/v1/anything, Content-Type: application/json");
    }
    EXPECT_EQ(e->Error(), want);
    const auto* be = model::As<model::BackStatusError>(e);
    // An undecodable error body gives no BackStatusError; those rows have 0 as their code.
    EXPECT_EQ(be ? be->StatusCode : 0, c.code);
    // Either way the platform answered: it was reached.
    EXPECT_TRUE(backend::Answered(e));
    // Only an undecodable error answer is logged by the transport.
    EXPECT_EQ(Entry("Unmarshal").is_null(), c.code != 0);
  }
  // A request that got no answer at all is none.
  config::Configs closed;
  // A local port where no server is expected, so the connection fails and there is no answer to
  // judge.
  closed.BackendAPI.Url = "http://127.0.0.1:9";
  backend::service nowhere(&closed, "", nullptr);
  std::string out;
  Err e = Into(nowhere.makeRequest("GET", "/anything", "", {}), out);
  ASSERT_NE(e, nullptr);
  // Tells an unreachable platform from one that answered with an error, however unreadable that
  // answer was.
  EXPECT_FALSE(backend::Answered(e)) << e->Error();
}

TEST_F(BackendTest, ARefusedSignInSaysWhatToDo) {
  // 401 and 403 say that the sign-in was refused, and how to mend it: the
  // stored one with `kestro login`, KESTRO_TOKEN by setting it right. The
  // record stays reachable by its type.
  struct Case {
    // runToken stands for KESTRO_TOKEN. It changes the advice, because signing in again does not
    // help while the variable is what gets sent.
    int status;
    std::string body;
    std::string runToken;
    std::string want;
  };
  const std::string login = " (the platform refused the sign-in: run `kestro login` to sign in again)";
  const std::string variable = " (the platform refused the sign-in of KESTRO_TOKEN: set it to a valid token)";
  const std::string forbidden =
      " (the platform refused the sign-in for this: run `kestro login` to sign in with an account allowed to do it)";
  const std::string forbiddenVariable =
      " (the platform refused the sign-in of KESTRO_TOKEN for this: set it to a token of an account allowed to do "
      "it)";
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {401, R"({"error":"Unauthorized","message":"jwt expired"})", "",
       "StatusCode: 401, Error: Unauthorized, Message: jwt expired" + login},
      {403, R"({"error":"Forbidden","message":"no"})", "", "StatusCode: 403, Error: Forbidden, Message: no" + forbidden},
      {403, R"({"error":"Forbidden","message":"no"})", "Bearer ci.token",
       "StatusCode: 403, Error: Forbidden, Message: no" + forbiddenVariable},
      {401, R"({"error":"Unauthorized","message":"bad"})", "Bearer ci.token",
       "StatusCode: 401, Error: Unauthorized, Message: bad" + variable},
      {401, "<html>401</html>", "",
       "failed to unmarshal error response: the answer is not JSON (HTTP 401 from GET " + server.Url() +
           "/api/v1/anything, Content-Type: application/json)" + login},
      {404, R"({"error":"Not Found","message":"x"})", "Bearer ci.token", "StatusCode: 404, Error: Not Found, Message: x"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // The service reads this from conf at the time of the request, so one service serves all rows.
    conf.Services.RunToken = c.runToken;
    server.Answer(c.status, c.body);
    std::string out;
    Err e = Into(svc->makeRequest("GET", "/anything", "", {}), out);
    ASSERT_NE(e, nullptr);
    // The advice follows the usual error text, also when the body was no JSON. The 404 row gets
    // none even with a run token, as it says nothing about the sign-in.
    EXPECT_EQ(e->Error(), c.want);
    const auto* be = model::As<model::BackStatusError>(e);
    // The HTML row has no BackStatusError; the fallback makes the comparison pass there, while the
    // other rows must carry the right status.
    EXPECT_EQ(be ? be->StatusCode : c.status, c.status);
  }
  conf.Services.RunToken.clear();
}

TEST_F(BackendTest, SilentServerIsAbandonedAtTheLimit) {
  server.Silent();
  // Shortens the limit, which is 300 seconds by default, so that the test ends quickly.
  svc->SetTimeout(std::chrono::milliseconds(300));
  std::vector<bm::GetEnvironmentsResponse> envs;
  Err e = Into(svc->GetEnvironments({}), envs);
  ASSERT_NE(e, nullptr);
  // rfind with position 0 looks at the start alone, so this asks whether the message begins with
  // method and address.
  EXPECT_EQ(e->Error().rfind("Get \"" + server.Url() + "/api/v1/environments\": ", 0), 0u) << e->Error();
  EXPECT_NE(e->Error().find("timed out"), std::string::npos) << e->Error();
  EXPECT_EQ(e->Error().find("Client.Timeout"), std::string::npos) << "words for users, not another runtime's";
  // A timeout leaves two records: the transport's under "client.Do" and the operation's own,
  // checked next.
  EXPECT_EQ(Entry("client.Do").value("error", ""), e->Error());
  EXPECT_FALSE(Entry("GetEnvironments req").is_null());
  // One request shows that the server was reached and that the call was not tried again after the
  // timeout.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(BackendTest, RedirectsFollowTheHttpClientPolicy) {
  // 301, 302 and 303 go on as a GET without a body; 307 and 308 repeat the
  // method and the body, a multipart upload included.
  struct Case {
    int status;
    std::string method;
    bool multipart;
    std::string wantMethod;
    bool wantBody;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {301, "POST", false, "GET", false}, {302, "POST", false, "GET", false}, {303, "POST", false, "GET", false},
      {303, "PUT", false, "GET", false},  {302, "GET", false, "GET", false},  {307, "POST", false, "POST", true},
      {308, "PUT", false, "PUT", true},   {307, "DELETE", false, "DELETE", true},
      {302, "POST", true, "GET", false},  {307, "POST", true, "POST", true},
  };
  // clang-format on
  fs::path file = home / "upload.zip";
  Spit(file, std::string(3000, 'z'));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method + (c.multipart ? " multipart" : ""));
    // A new server for each row starts with no recorded requests, so the first and second entry
    // are the original and the one after the redirect.
    WireServer fresh;
    conf.BackendAPI.Url = fresh.Url();
    // The queued redirect answers the first request and the lasting 200 the second. The location
    // has no host, so the client must complete it from the address it had asked.
    fresh.Then({{c.status, "Location: /api/v1/moved\r\n", ""}});
    fresh.Answer(200, R"({"ok":true})");
    std::string out;
    // Both ways of sending are tried, as a multipart upload has to be read from its file again
    // when it is repeated.
    Err e = c.multipart ? Into(svc->makeFormDataRequest(c.method, "/target",
                                                        {{"package", file.string(), "application/zip"}}, {}, {}),
                               out)
                        : Into(svc->makeRequest(c.method, "/target", R"({"name":"dev"})", {}), out);
    ASSERT_EQ(e, nullptr) << model::Text(e);
    EXPECT_EQ(out, R"({"ok":true})");
    auto seen = fresh.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[1].method, c.wantMethod);
    EXPECT_EQ(seen[1].target, "/api/v1/moved");
    // A repeated body must be there with 307 and 308 and gone in the other rows.
    EXPECT_EQ(seen[1].body.empty(), !c.wantBody) << seen[1].body;
    if (c.wantBody && c.multipart) {
      // Each sending has a boundary of its own; the parts are the same.
      auto before = SplitMultipart(seen[0].Header("Content-Type"), seen[0].body);
      // Each body is split with the boundary from its own header, since comparing the raw bodies
      // would fail on the boundary alone.
      auto after = SplitMultipart(seen[1].Header("Content-Type"), seen[1].body);
      ASSERT_EQ(after.size(), 1u);
      ASSERT_EQ(before.size(), 1u);
      EXPECT_EQ(after[0].body, before[0].body);
      // All 3000 bytes again: a file left at its end after the first sending would give an empty
      // part.
      EXPECT_EQ(after[0].body.size(), 3000u);
    } else if (c.wantBody) {
      EXPECT_EQ(seen[1].body, seen[0].body);
    } else {
      // A type without a body would mislead the receiver, so it has to go together with the body.
      EXPECT_EQ(seen[1].Count("Content-Type"), 0);
    }
    // The same address: the token goes along.
    EXPECT_EQ(seen[1].Header("Authorization"), "Bearer stored.jwt.value");
  }

  // Another host or port never sees the token.
  WireServer there;
  // The servers of the loop are gone, so the address goes back to the fixture's own.
  conf.BackendAPI.Url = server.Url();
  there.Answer(200, "{}");
  // Same machine but another port, which already counts as another address. With 307 the method
  // and body still go along.
  server.Then({{307, "Location: " + there.Url() + "/elsewhere\r\n", ""}});
  std::string out;
  ASSERT_EQ(Into(svc->makeRequest("POST", "/target", "{}", {}), out), nullptr);
  ASSERT_EQ(there.Requests().size(), 1u);
  EXPECT_EQ(there.Requests()[0].method, "POST");
  // Counted, because an empty header would look the same as a missing one when read by value.
  EXPECT_EQ(there.Requests()[0].Count("Authorization"), 0);

  // A loop ends after ten redirects.
  server.Then(std::vector<WireServer::Reply>(12, {302, "Location: /again\r\n", ""}));
  // Twelve redirects are queued, more than the ten allowed, so the limit ends the loop and not an
  // exhausted queue, after which the server would answer 200.
  Err e = Into(svc->makeRequest("GET", "/loop", "", {}), out);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Error().find("stopped after 10 redirects"), std::string::npos) << e->Error();
}

TEST_F(BackendTest, NoProxyFromTheEnvironment) {
  // A proxy that does not exist: the request must go straight to the platform.
  for (const char* k : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) setenv(k, "http://127.0.0.1:9", 1);
  std::vector<bm::GetEnvironmentsResponse> envs;
  // A list, as GetEnvironments would refuse the default answer "{}".
  server.Answer(200, "[]");
  Err e = Into(svc->GetEnvironments({}), envs);
  for (const char* k : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(k);
  EXPECT_EQ(e, nullptr) << model::Text(e);
  // The request arriving here shows that it did not go to the proxy address. The variables are
  // removed before the checks so that they do not reach later tests in this process.
  EXPECT_EQ(Only().target, "/api/v1/environments");
}

// ---- the token ------------------------------------------------------------------

TEST_F(BackendTest, EachRequestCarriesTheTokenStoredAtThatMoment) {
  std::vector<bm::GetCloudsResponse> clouds;
  server.Answer(200, "[]");
  // The steps run in order and build on each other: the settings left by one are the starting
  // point of the next. before changes the state, and want is the header of the request that
  // follows.
  struct Step {
    std::string name;
    std::function<void()> before;
    std::string want;
  };
  const std::vector<Step> steps = {
      {"stored at start", [] {}, "Bearer stored.jwt.value"},
      // A sign-in in this run saves a new token through the shared store.
      {"signed in again",
       [&] {
         // Writes through the same store the service holds, without telling the service, which
         // must look the token up again for its next request.
         ASSERT_EQ(config_manager::UpdateEnvSettings(store, {{"token", "Bearer fresh.jwt"}}), nullptr);
       },
       "Bearer fresh.jwt"},
      {"signed out",
       [&] {
         // A stored empty token counts as signed out: the header is sent empty, and the start-up
         // token does not step in, as it does when the settings cannot be read.
         ASSERT_EQ(config_manager::UpdateEnvSettings(store, {{"token", ""}}), nullptr);
       },
       ""},
      {"settings unreadable", [&] { Spit(settings(), "token: [unclosed\n"); }, "Bearer startup.jwt"},
      // KESTRO_TOKEN is the run's sign-in, whatever the settings hold.
      {"KESTRO_TOKEN set",
       [&] {
         // The settings are made readable again with a token in them, so the run token wins over a
         // stored one and not merely over a missing one.
         Spit(settings(), "token: Bearer fresh.jwt\n");
         conf.Services.RunToken = "Bearer ci.jwt";
       },
       "Bearer ci.jwt"},
  };
  size_t n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    ASSERT_EQ(Into(svc->GetClouds({}), clouds), nullptr);
    auto all = server.Requests();
    ASSERT_EQ(all.size(), ++n);
    // Present even when signed out, where its value is empty.
    EXPECT_EQ(all.back().Count("Authorization"), 1);
    EXPECT_EQ(all.back().Header("Authorization"), s.want);
  }
  // The next service uses the same conf and would otherwise send the run token.
  conf.Services.RunToken.clear();
  // Without a settings store the start-up token is all there is.
  backend::service plain(&conf, "Bearer startup.jwt", nullptr);
  ASSERT_EQ(Into(plain.GetClouds({}), clouds), nullptr);
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "Bearer startup.jwt");
}

TEST_F(BackendTest, ReadingTheTokenLeavesTheSharedStoreAlone) {
  // A command has the manifest loaded and a change pending when it calls
  // the platform; the change must still land in the manifest.
  fs::path project = home / "project";
  fs::create_directories(project);
  Spit(project / "kestro.json", R"({"name":"demo"})");
  // Points the shared store at the manifest. Reading the token from the settings through this
  // store would change its file and drop what is loaded.
  store.SetConfigFile((project / "kestro.json").string());
  ASSERT_EQ(store.ReadConfig(), nullptr);
  // Changed in memory and not yet written, which is the state that a lookup in between could lose.
  store.Set("packages", nlohmann::ordered_json::array());
  std::string settingsBefore = Slurp(settings());

  server.Answer(200, "[]");
  std::vector<bm::GetCloudsResponse> clouds;
  ASSERT_EQ(Into(svc->GetClouds({}), clouds), nullptr);

  // The manifest is still loaded after the request. Fatal, since the next line takes the value
  // out.
  ASSERT_TRUE(store.Get("name").has_value());
  EXPECT_EQ(*store.Get("name"), "demo");
  ASSERT_EQ(store.WriteConfig(), nullptr);
  // Both the old member and the pending one are in the manifest, so WriteConfig wrote to the right
  // file with the right content.
  EXPECT_EQ(json::parse(Slurp(project / "kestro.json")), json({{"name", "demo"}, {"packages", json::array()}}));
  // The settings are byte for byte as before: neither the manifest nor the token lookup has
  // written to them.
  EXPECT_EQ(Slurp(settings()), settingsBefore);
}

// ---- multipart ------------------------------------------------------------------

TEST_F(BackendTest, MultipartFilesInOrderThenFields) {
  fs::path dir = home / "upload";
  fs::create_directories(dir);
  // The length is given because the bytes contain a zero, at which a C string would end. The line
  // break followed by dashes looks like the start of a delimiter and must not be taken for one.
  std::string zipBytes("PK\x03\x04\0\r\n--not-a-boundary\r\n\xff", 24);
  zipBytes += std::string(300000, 'z');  // bigger than one read buffer
  Spit(dir / "bundle.zip", zipBytes);
  Spit(dir / "kestro.json", R"({"name":"demo"})");

  struct Case {
    // The parts must come in the order of names: first the files as listed, then the field. Of
    // names the loop uses the size, so a private upload has three parts and another has two.
    bool priv;
    std::vector<std::string> names;
  };
  for (const auto& c : std::vector<Case>{{true, {"package", "kestro", "private"}}, {false, {"package", "kestro"}}}) {
    SCOPED_TRACE(c.priv);
    server.Answer(201, R"({"name":"demo","version":"1.0.0","downloads":0})");
    // The server keeps the requests of both rounds, so the second is counted from here.
    size_t before = server.Requests().size();
    bm::PostPackageResponse out;
    Err e = Into(svc->PostPackage({.Files = {{"package", (dir / "bundle.zip").string(), "application/zip"},
                                             {"kestro", (dir / "kestro.json").string(), "application/json"}},
                                   .Private = c.priv}),
                 out);
    ASSERT_EQ(e, nullptr) << model::Text(e);
    EXPECT_EQ(out.Version, "1.0.0");
    auto all = server.Requests();
    ASSERT_EQ(all.size(), before + 1);
    const auto& r = all.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/package");
    EXPECT_EQ(r.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u) << r.Header("Content-Type");
    EXPECT_EQ(r.Count("Content-Type"), 1);
    EXPECT_EQ(r.Header("User-Agent"), "kestro-cli/1.2.5");
    EXPECT_EQ(r.Header("Authorization"), "Bearer stored.jwt.value");
    // The length must equal what arrived, delimiters included. The server reads no further than
    // the announced length, so a larger value would show here, and a smaller one would cut off the
    // closing delimiter or a part.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));

    auto parts = SplitMultipart(r.Header("Content-Type"), r.body);
    ASSERT_EQ(parts.size(), c.names.size());
    EXPECT_EQ(HeaderOf(parts[0].headers, "Content-Disposition"), R"(form-data; name="package"; filename="bundle.zip")");
    EXPECT_EQ(HeaderOf(parts[0].headers, "Content-Type"), "application/zip");
    // Compares all of the content, which spans several reads and contains a zero byte and a false
    // delimiter.
    EXPECT_EQ(parts[0].body, zipBytes);
    EXPECT_EQ(HeaderOf(parts[1].headers, "Content-Disposition"), R"(form-data; name="kestro"; filename="kestro.json")");
    EXPECT_EQ(HeaderOf(parts[1].headers, "Content-Type"), "application/json");
    EXPECT_EQ(parts[1].body, R"({"name":"demo"})");
    if (c.priv) {
      // A plain field has a disposition but no file name and no content type. Without the private
      // flag the part is left out rather than sent as "false".
      EXPECT_EQ(parts[2].headers, (HeaderList{{"Content-Disposition", R"(form-data; name="private")"}}));
      EXPECT_EQ(parts[2].body, "true");
    }
    EXPECT_FALSE(Entry("PostPackage backend response").is_null());
  }
}

// The refactored archive goes to the caller's file as it arrives, byte for
// byte; an error answer is read back from there and decoded as any other.
TEST_F(BackendTest, RescueExtractWritesTheRawAnswerToTheFile) {
  fs::path tf = home / "terraform.zip", answer = home / "answer.zip";
  Spit(tf, "PK-terraform");
  struct Case {
    // size is the text in the log, in steps of 1024 with two decimals above bytes: 2048 bytes give
    // "2.00 KB", and 3 MB plus 3 bytes still rounds to "3.00 MB".
    std::string answer, size;
  };
  for (const auto& c : std::vector<Case>{{std::string("PK\x03\x04\0\0refactored", 16), "16 B"},
                                         {std::string(2048, 'x'), "2.00 KB"},
                                         {std::string(3 << 20, 'y') + "end", "3.00 MB"},
                                         {"", "0 B"}}) {
    SCOPED_TRACE(c.size);
    ClearLog();
    server.Answer(200, c.answer);
    // Older content must be replaced completely, also by an empty answer, which has to leave an
    // empty file.
    Spit(answer, "what was there before");
    // Starts at 1, so the row with the empty answer shows that the count was set to 0.
    std::uint64_t got = 1;
    ASSERT_EQ(
        Into(svc->PostRescueExtract({.Files = {{"terraform", tf.string(), "application/zip"}}}, answer.string()), got),
        nullptr);
    EXPECT_EQ(got, c.answer.size());
    EXPECT_EQ(Slurp(answer), c.answer);
    EXPECT_EQ(Entry("PostRescueExtract backend response").value("response_file_size", ""), c.size);
    const auto r = server.Requests().back();
    EXPECT_EQ(r.target, "/api/v1/rescue/tf/extract");
    auto parts = SplitMultipart(r.Header("Content-Type"), r.body);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(HeaderOf(parts[0].headers, "Content-Disposition"),
              R"(form-data; name="terraform"; filename="terraform.zip")");
    EXPECT_EQ(parts[0].body, "PK-terraform");
  }
  // The operation writes to the same file here, but the caller gets the platform's error as with
  // other operations and not a count of bytes.
  server.Answer(500, R"({"error":"boom","message":"refactor failed"})");
  std::uint64_t got = 0;
  Err e =
      Into(svc->PostRescueExtract({.Files = {{"terraform", tf.string(), "application/zip"}}}, answer.string()), got);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "StatusCode: 500, Error: boom, Message: refactor failed");
  EXPECT_NE(kestro::model::As<kestro::model::BackStatusError>(e), nullptr);
  EXPECT_FALSE(Entry("PostRescueExtract req").is_null());
}

TEST_F(BackendTest, RescueExtractAnswerIsBoundedAndAFileThatCannotBeWrittenIsTold) {
  fs::path tf = home / "terraform.zip", answer = home / "answer.zip";
  Spit(tf, "PK-terraform");
  // Past its limit the transfer stops: the file holds no more than the limit.
  server.Answer(200, std::string(1 << 20, 'z'));
  std::uint64_t got = 0;
  // The limit is 64 << 10, or 65536 bytes, against an answer of 1048576, so the transfer breaks
  // off long before its end.
  Err e = Into(svc->makeFormDataDownload("POST", "/rescue/tf/extract", {{"terraform", tf.string(), "application/zip"}},
                                         answer.string(), 64 << 10),
               got);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "Post \"" + server.Url() + "/api/v1/rescue/tf/extract\": answer body too large");
  // The status had already arrived when the body grew too large, and it stays readable from the
  // error.
  EXPECT_EQ(kestro::http::StatusBeforeFailure(e), 200);
  // What came before the stop may remain in the file; callers must not take the file for a whole
  // answer after an error.
  EXPECT_LE(fs::file_size(answer), 64u << 10);
  EXPECT_FALSE(Entry("ReadAll").is_null());
  // A file that cannot be written is no failure of the platform's.
  fs::path nowhere = home / "missing-folder" / "answer.zip";
  server.Answer(200, "PK");
  e = Into(svc->PostRescueExtract({.Files = {{"terraform", tf.string(), "application/zip"}}}, nowhere.string()), got);
  ASSERT_NE(e, nullptr);
  // An error type of its own lets callers tell a local disk problem from a failure of the
  // platform.
  EXPECT_NE(kestro::model::As<kestro::backend::AnswerNotSavedError>(e), nullptr) << e->Error();
  // The folder is not created for the caller; the message names the path and the system's reason.
  EXPECT_EQ(e->Error(), "open " + nowhere.string() + ": no such file or directory");
}

TEST_F(BackendTest, UnreadableFilePartSendsNothing) {
  fs::path missing = home / "nope.zip";
  // A folder can be opened for reading but not read, so it fails one step later than a missing
  // file, with "read" in the message instead of "open".
  fs::create_directories(home / "adir");
  struct Case {
    std::string path, want;
  };
  for (const auto& c :
       std::vector<Case>{{missing.string(), "open " + missing.string() + ": no such file or directory"},
                         {"", "open : no such file or directory"},
                         {(home / "adir").string(), "read " + (home / "adir").string() + ": is a directory"}}) {
    SCOPED_TRACE(c.path);
    ClearLog();
    bm::PostPackageResponse out;
    Err e = Into(svc->PostPackage({.Files = {{"package", c.path, "application/zip"}}, .Private = false}), out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Error(), c.want);
    // Logged under the operation like a failed request, although nothing went out.
    EXPECT_EQ(Entry("PostPackage req").value("error", ""), c.want);
  }
  // Checked once for all rows: the faults must show before the request is sent, so the platform
  // does not receive a broken upload.
  EXPECT_TRUE(server.Requests().empty());
}
