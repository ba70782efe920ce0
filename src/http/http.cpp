#include "http/http.hpp"

#include "http/connections.hpp"
#include "http/curl_api.hpp"
#include "platform/socket.hpp"
#include "util/strings.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

namespace kestro::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Ten redirects allow up to eleven exchanges: Perform counts from 0 and gives up when the eleventh
// answer is yet another redirect.
constexpr int kMaxRedirects = 10;

// Redirects that carry a new address in Location; 300, 304 and 305 are
// answers of their own.
bool IsFollowedStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Sink {
  const Request* req;
  Response* resp;
  bool follow = false;
  // The answer being read is a redirect that will be followed: its body is
  // of no use, so the transfer stops at its headers.
  bool redirecting = false;
  bool sawLocation = false;
  bool tooLarge = false;
  bool aborted = false;
  detail::TrustUse trust{};
  // For the decision to send the request again (PrereqCb).
  const CurlApi* C = nullptr;
  CURL* curl = nullptr;
  const char* errbuf = nullptr;
  const std::set<long>* served = nullptr;
  bool idempotent = false;
  int attempts = 0;
  long firstPort = -1;
  // libcurl's retry was refused; how the first attempt failed.
  bool retryRefused = false;
  CURLcode firstFailure = CURLE_OK;
  bool headDone = false;  // the blank line that ends the answer's head has come
};

// Sending a request twice does what sending it once does (RFC 9110, 9.2.2).
bool IsIdempotent(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS" ||
         method == "TRACE";
}

// libcurl sends a request again, on a new connection, when the connection
// it reused gave no answer at all. Where that connection was a kept one (it
// had carried an exchange before), the server may have closed it while it
// waited: then the request is sent once more when nothing of it was
// written, or when sending it twice does what sending it once does; a POST
// that may have reached the server is not sent again. A connection opened
// for the request (or ahead of it) that fails is the request's failure, as
// it would be without the opening. One new attempt at most.
//
// The decision is taken before a new connection is opened for the attempt
// (OpenSocketCb), and again before it is sent (PrereqCb, for an attempt
// that found another connection to reuse).
bool MaySendAgain(Sink& s) {
  if (s.retryRefused) return false;
  long written = 0;
  s.C->easy_getinfo(s.curl, CURLINFO_REQUEST_SIZE, &written);
  bool kept = s.served->count(s.firstPort) > 0;
  if (s.attempts == 1 && kept && (s.idempotent || written == 0)) return true;
  // What libcurl would have reported had it not meant to try again.
  std::string said = s.errbuf ? s.errbuf : "";
  s.firstFailure = said.rfind("Recv failure", 0) == 0   ? CURLE_RECV_ERROR
                   : said.rfind("Send failure", 0) == 0 ? CURLE_SEND_ERROR
                                                        : CURLE_GOT_NOTHING;
  s.retryRefused = true;
  return false;
}

int PrereqCb(void* clientp, char*, char*, int, int localPort) {
  auto* s = static_cast<Sink*>(clientp);
  if (s->attempts == 0) {
    s->attempts = 1;
    s->firstPort = localPort;
    return CURL_PREREQFUNC_OK;
  }
  if (!MaySendAgain(*s)) return CURL_PREREQFUNC_ABORT;
  ++s->attempts;
  return CURL_PREREQFUNC_OK;
}

// libcurl's own way of opening a socket, unless this is an attempt that
// will not be sent.
curl_socket_t OpenSocketCb(void* clientp, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* s = static_cast<Sink*>(clientp);
  if (purpose == CURLSOCKTYPE_IPCXN && s->attempts > 0 && !MaySendAgain(*s)) return CURL_SOCKET_BAD;
  std::intptr_t fd = platform::OpenSocket(address->family, address->socktype, address->protocol);
  return fd == -1 ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(fd);
}

// Returning a count other than the one offered makes libcurl end the transfer with
// CURLE_WRITE_ERROR. The flags in the Sink tell the callers afterwards which stop it was.
size_t WriteCb(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* s = static_cast<Sink*>(userdata);
  size_t n = size * nmemb;
  if (s->redirecting) return 0;
  if (s->req->onBody) {
    if (!s->req->onBody(ptr, n)) {
      s->aborted = true;
      return 0;
    }
    return n;
  }
  // The test comes before the append, so the kept body does not exceed the limit: with maxBody 10
  // and 8 bytes kept, a piece of 2 fits and a piece of 3 fails.
  if (s->req->maxBody && s->resp->body.size() + n > s->req->maxBody) {
    s->tooLarge = true;
    return 0;
  }
  s->resp->body.append(ptr, n);
  return n;
}

size_t HeaderCb(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* s = static_cast<Sink*>(userdata);
  Response* resp = s->resp;
  size_t n = size * nitems;
  std::string line(buf, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after 100-continue): only the last one's headers count.
    resp->headers.clear();
    s->sawLocation = false;
    size_t sp = line.find(' ');
    resp->status = sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    s->headDone = true;
    s->redirecting = s->follow && s->sawLocation && IsFollowedStatus(resp->status);
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = util::AsciiLower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    if (name == "location" && !value.empty()) s->sawLocation = true;
    resp->headers.emplace_back(name, value);
  }
  return n;
}

// One exchange of a request that may be redirected several times.
struct Hop {
  // Perform starts this as a copy of the request's values and NextHop edits it, so the caller's
  // Request stays unchanged.
  std::string url;
  std::string method;
  bool withBody = true;
  Headers headers;
};

// A parsed address; empty parts when the text is no URL.
struct Address {
  std::string scheme, host, port, full;
};

Address Parse(const CurlApi& C, const std::string& base, const std::string& ref) {
  Address a;
  CURLU* h = C.url();
  if (!h) return a;
  unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;
  bool ok = C.url_set(h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  // A relative reference is taken against the base, as a browser does.
  if (ok && !ref.empty()) ok = C.url_set(h, CURLUPART_URL, ref.c_str(), flags) == CURLUE_OK;
  auto get = [&](CURLUPart part, unsigned f) {
    // url_get allocates the text, which has to go back through libcurl's own free once it is
    // copied.
    char* s = nullptr;
    std::string out;
    if (C.url_get(h, part, &s, f) == CURLUE_OK && s) out = s;
    if (s) C.free(s);
    return out;
  };
  if (ok) {
    a.scheme = util::AsciiLower(get(CURLUPART_SCHEME, 0));
    a.host = util::AsciiLower(get(CURLUPART_HOST, 0));
    a.port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    a.full = get(CURLUPART_URL, 0);
  }
  C.url_cleanup(h);
  return a;
}

// 1000 ms gives "1 second", 2000 "2 seconds", 250 "250 ms" and 1500 "1.5 seconds".
std::string Seconds(milliseconds d) {
  long long ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{} second{}", ms / 1000, ms == 1000 ? "" : "s");
  if (ms < 1000) return fmt::format("{} ms", ms);
  return fmt::format("{:.1f} seconds", static_cast<double>(ms) / 1000.0);
}

// The operating system's text for an error number, in lower case like the
// program's other system errors; empty when there is none.
std::string SystemText(long code) {
  if (code == 0) return "";
  std::string t = std::system_category().message(static_cast<int>(code));
  while (!t.empty() && (t.back() == '.' || t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  // A number without a text of its own can come back as "Unknown error" and the number, which
  // would add nothing to the message.
  if (t.empty() || t.rfind("Unknown error", 0) == 0) return "";
  t[0] = util::AsciiLower(t[0]);
  return t;
}

std::string WithCause(std::string text, const std::string& cause) { return cause.empty() ? text : text + ": " + cause; }

// What went wrong, for a user of the program: libcurl's own messages name
// its internals ("Recv failure", "HTTP/0.9") rather than what happened.
std::string Reason(const CurlApi& C, CURL* curl, CURLcode rc, const std::string& errbuf, const Request& req,
                   const Address& to, const Sink& sink) {
  long osErrno = 0;
  C.easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
  std::string os = SystemText(osErrno);
  std::string where = to.host.empty() ? "the server" : to.host + " port " + to.port;
  if (sink.trust.unreadable && rc != CURLE_OK)
    return "cannot read the trusted certificates (SSL_CERT_FILE, SSL_CERT_DIR)";
  if (sink.retryRefused && rc != CURLE_OK && rc != sink.firstFailure) {
    Sink first = sink;
    first.retryRefused = false;
    return Reason(C, curl, sink.firstFailure, errbuf, req, to, first);
  }
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (to.scheme != "http" && to.scheme != "https")
        return fmt::format("unsupported address scheme \"{}\" (only http and https)", to.scheme);
      return "the server's answer is not HTTP";
    case CURLE_WEIRD_SERVER_REPLY:
      return "the server's answer is not HTTP";
    case CURLE_URL_MALFORMAT:
      return "not a valid address";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "cannot find the proxy server's address";
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("cannot find the address of {}", to.host.empty() ? "the server" : to.host);
    case CURLE_COULDNT_CONNECT:
      return WithCause("cannot connect to " + where, os);
    case CURLE_OPERATION_TIMEDOUT:
      if (errbuf.rfind("Operation too slow", 0) == 0)
        return fmt::format("timed out: nothing received for {}", Seconds(req.stallTimeout));
      if (errbuf.rfind("Connection timed out", 0) == 0 || errbuf.rfind("Resolving timed out", 0) == 0 ||
          errbuf.find("connect") != std::string::npos) {
        return req.connectTimeout.count() > 0
                   ? fmt::format("timed out: no connection to {} within {}", where, Seconds(req.connectTimeout))
                   : fmt::format("timed out: no connection to {}", where);
      }
      return req.timeout.count() > 0 ? fmt::format("timed out: no complete answer within {}", Seconds(req.timeout))
                                     : "timed out";
    case CURLE_PARTIAL_FILE: {
      curl_off_t got = 0, total = -1;
      C.easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &got);
      C.easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      if (total > 0) return fmt::format("the connection closed after {} of {} bytes of the answer", got, total);
      return "the connection closed before the answer was complete";
    }
    case CURLE_GOT_NOTHING:
      return "the server closed the connection without answering";
    case CURLE_SEND_ERROR:
      return WithCause("the connection broke while sending the request", os);
    case CURLE_RECV_ERROR:
      if (errbuf.rfind("Too large response headers", 0) == 0) return "the answer's headers are longer than 300 KiB";
      return WithCause("the connection broke while reading the answer", os);
    case CURLE_WRITE_ERROR:
      if (sink.tooLarge) return "answer body too large";
      return "the answer could not be kept";
    case CURLE_READ_ERROR:
      return "a file of the request could not be read";
    case CURLE_OUT_OF_MEMORY: {
      // libcurl keeps at most 100 KiB of one line of the answer's head and
      // reports a longer one as if memory had run out.
      long sent = 0;
      C.easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
      if (sent > 0 && !sink.headDone) return "the answer has a header line longer than 100 KiB";
      return "out of memory";
    }
    case CURLE_ABORTED_BY_CALLBACK:
      return "interrupted";
    case CURLE_BAD_CONTENT_ENCODING:
      return "the answer's compressed body is damaged";
    case CURLE_SSL_CONNECT_ERROR:
      return fmt::format("the TLS handshake with {} failed", where);
    case CURLE_SSL_CIPHER:
      return fmt::format("{} offers no TLS cipher that the program accepts", where);
    case CURLE_SSL_CACERT_BADFILE:
      return "cannot read the trusted certificates (SSL_CERT_FILE, SSL_CERT_DIR)";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: {
      const std::string problem = "SSL certificate problem: ";
      if (errbuf.find("subject name") != std::string::npos || errbuf.find("does not match") != std::string::npos)
        return fmt::format("the server's TLS certificate is not valid for {}", to.host);
      if (errbuf.rfind(problem, 0) == 0)
        return "the server's TLS certificate is not trusted: " + errbuf.substr(problem.size());
      return "the server's TLS certificate is not trusted";
    }
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "the HTTP/2 exchange failed";
    default: {
      std::string t = C.easy_strerror(rc);
      if (!t.empty()) t[0] = util::AsciiLower(t[0]);
      return t;
    }
  }
}

// Sends one exchange. libcurl never follows redirects itself: Do decides
// where each one may lead and with which method.
CURLcode Exchange(const CurlApi& C, CURL* curl, const Request& req, const Hop& hop, bool secure, long timeoutMs,
                  long connectMs, Sink& sink, char* errbuf, std::string* mimeError) {
  struct curl_slist* hdrs = nullptr;
  curl_mime* mime = nullptr;

  C.easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
  detail::SetConnectionOptions(C, curl, secure, req.useEnvironmentProxy, &sink.trust);
  C.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  sink.C = &C;
  sink.curl = curl;
  sink.errbuf = errbuf;
  sink.idempotent = IsIdempotent(hop.method);
  C.easy_setopt(curl, CURLOPT_PREREQFUNCTION, PrereqCb);
  C.easy_setopt(curl, CURLOPT_PREREQDATA, static_cast<void*>(&sink));
  C.easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCb);
  C.easy_setopt(curl, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&sink));
  C.easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCb);
  C.easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  C.easy_setopt(curl, CURLOPT_HEADERFUNCTION, HeaderCb);
  C.easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  C.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (req.http11) C.easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (timeoutMs > 0) C.easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (connectMs > 0) C.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  if (req.stallTimeout.count() > 0) {
    // Fewer bytes than seconds over the window: nothing is coming.
    long seconds = std::max(1L, static_cast<long>(req.stallTimeout.count() / 1000));
    C.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    C.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
  }

  bool multipart = hop.withBody && !req.multipart.empty();
  bool hasContentType = false;
  for (const auto& [k, v] : hop.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hdrs = C.slist_append(hdrs, line.c_str());
    if (util::EqualsIgnoreCase(k, "content-type")) hasContentType = true;
  }
  // libcurl would add these on its own; the peer sees only ours.
  hdrs = C.slist_append(hdrs, "Expect:");
  if (!hasContentType && !multipart) hdrs = C.slist_append(hdrs, "Content-Type:");
  C.easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);

  if (multipart) {
    mime = C.mime_init(curl);
    for (const auto& p : req.multipart) {
      curl_mimepart* part = C.mime_addpart(mime);
      C.mime_name(part, p.name.c_str());
      if (!p.filePath.empty()) {
        if (C.mime_filedata(part, p.filePath.c_str()) != CURLE_OK) {
          C.mime_free(mime);
          C.slist_free_all(hdrs);
          *mimeError = fmt::format("open {}: no such file or directory", p.filePath);
          return CURLE_READ_ERROR;
        }
        C.mime_filename(part, p.fileName.c_str());
        if (!p.contentType.empty()) C.mime_type(part, p.contentType.c_str());
      } else {
        C.mime_data(part, p.value.data(), p.value.size());
      }
    }
    C.easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    C.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "HEAD") {
    C.easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && (!hop.withBody || req.body.empty())) {
    C.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl reads the body during the perform below: it must outlive it.
    const char* body = hop.withBody ? req.body.data() : "";
    size_t size = hop.withBody ? req.body.size() : 0;
    C.easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    C.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    C.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  CURLcode rc = C.easy_perform(curl);
  long status = 0;
  C.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status) sink.resp->status = status;
  // The handle keeps pointers to these until it is reset.
  C.easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  C.easy_setopt(curl, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
  C.easy_setopt(curl, CURLOPT_PREREQFUNCTION, static_cast<curl_prereq_callback>(nullptr));
  C.easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, static_cast<curl_opensocket_callback>(nullptr));
  C.easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  if (mime) C.mime_free(mime);
  C.slist_free_all(hdrs);
  return rc;
}

// The next exchange after a redirect, the way Go's and browsers' clients
// go on: 301, 302 and 303 continue as a GET without a body (HEAD stays
// HEAD), 307 and 308 repeat the method and the body. Credentials go only
// where the request was addressed: another scheme, host or port gets
// neither Authorization nor Cookie.
void NextHop(Hop& hop, long status, const Address& from, const Address& to) {
  if (status == 301 || status == 302 || status == 303) {
    hop.withBody = false;
    if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
    hop.headers.erase(std::remove_if(hop.headers.begin(), hop.headers.end(),
                                     [](const auto& h) {
                                       return util::EqualsIgnoreCase(h.first, "content-type") ||
                                              util::EqualsIgnoreCase(h.first, "content-length");
                                     }),
                      hop.headers.end());
  }
  if (from.scheme != to.scheme || from.host != to.host || from.port != to.port) {
    hop.headers.erase(std::remove_if(hop.headers.begin(), hop.headers.end(),
                                     [](const auto& h) {
                                       return util::EqualsIgnoreCase(h.first, "authorization") ||
                                              util::EqualsIgnoreCase(h.first, "cookie");
                                     }),
                      hop.headers.end());
  }
  hop.url = to.full;
}

}  // namespace

// The first of several equal names wins. A missing header and an empty one both give "".
std::string Response::Header(const std::string& name) const {
  std::string lower = util::AsciiLower(name);
  for (const auto& [k, v] : headers) {
    if (k == lower) return v;
  }
  return "";
}

// "POST" becomes "Post": the first letter is kept as given and the rest lowered. An empty method
// counts as GET, as in Perform.
std::string MethodWord(const std::string& method) {
  if (method.empty()) return "Get";
  std::string w;
  w.push_back(method[0]);
  for (size_t i = 1; i < method.size(); ++i) w.push_back(util::AsciiLower(method[i]));
  return w;
}

namespace {

// The exchange, with what arrived of the answer kept in resp also when it fails.
Err Perform(const Request& req, Response& resp) {
  resp = Response{};
  std::string why;
  const std::string word = MethodWord(req.method);
  if (util::StartsWithIgnoreCase(req.url, "https://")) detail::StartReadingTrustStore();
  const CurlApi* api = Curl(&why);
  if (!api) return model::Errorf("{} \"{}\": {}", word, req.url, why);
  const CurlApi& C = *api;

  Hop hop{req.url, req.method.empty() ? "GET" : req.method, true, req.headers};
  const Address first = Parse(C, req.url, "");
  // A request that begins over HTTPS stays on HTTPS: a redirect to a plain
  // address would hand the exchange to whoever sits on the network.
  const bool secure = first.scheme == "https";
  const auto start = Clock::now();

  for (int redirects = 0;; ++redirects) {
    const Address at = Parse(C, hop.url, "");
    const auto hopStart = Clock::now();
    // Waiting for a connection that is being opened to the same origin
    // counts against the request's own limits.
    auto until = Clock::time_point::max();
    bool connectLimitFirst = false;
    if (req.timeout.count() > 0) until = start + req.timeout;
    if (req.connectTimeout.count() > 0 && hopStart + req.connectTimeout < until) {
      until = hopStart + req.connectTimeout;
      connectLimitFirst = true;
    }
    bool waitedOut = false;
    detail::Lease lease = detail::Acquire(C, detail::OriginKey(at.scheme, at.host, at.port), until, &waitedOut);
    if (!lease && waitedOut) {
      if (connectLimitFirst) {
        std::string where = at.host.empty() ? "the server" : at.host + " port " + at.port;
        return model::Errorf("{} \"{}\": timed out: no connection to {} within {}", word, hop.url, where,
                             Seconds(req.connectTimeout));
      }
      return model::Errorf("{} \"{}\": timed out: no complete answer within {}", word, hop.url, Seconds(req.timeout));
    }
    if (!lease) return model::Errorf("{} \"{}\": cannot create an HTTP client", word, hop.url);
    const auto now = Clock::now();
    long timeoutMs = 0;
    if (req.timeout.count() > 0) {
      auto left = req.timeout - std::chrono::duration_cast<milliseconds>(now - start);
      if (left.count() <= 0)
        return model::Errorf("{} \"{}\": timed out: no complete answer within {}", word, hop.url, Seconds(req.timeout));
      timeoutMs = static_cast<long>(left.count());
    }
    long connectMs = 0;
    if (req.connectTimeout.count() > 0) {
      auto left = req.connectTimeout - std::chrono::duration_cast<milliseconds>(now - hopStart);
      connectMs = std::max(1L, static_cast<long>(left.count()));
    }
    CURL* curl = lease.get();
    resp = Response{};
    Sink sink{&req, &resp, req.followRedirects};
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string mimeError;
    sink.served = &lease.Served();
    CURLcode rc = Exchange(C, curl, req, hop, at.scheme == "https", timeoutMs, connectMs, sink, errbuf, &mimeError);
    if (rc == CURLE_OK) {
      long port = 0;
      if (C.easy_getinfo(curl, CURLINFO_LOCAL_PORT, &port) == CURLE_OK) lease.Served().insert(port);
    }
    bool redirected = sink.redirecting && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR);
    if (!mimeError.empty()) return model::New(mimeError);
    if (rc != CURLE_OK && !redirected) {
      std::string reason = Reason(C, curl, rc, errbuf, req, at, sink);
      return model::Errorf("{} \"{}\": {}", word, hop.url, reason);
    }
    if (!redirected) return nullptr;

    const std::string location = resp.Header("location");
    const Address from = Parse(C, hop.url, "");
    const Address to = Parse(C, hop.url, location);
    if (to.full.empty())
      return model::Errorf("{} \"{}\": the redirect to \"{}\" is not a valid address", word, hop.url, location);
    if (to.scheme != "http" && to.scheme != "https")
      return model::Errorf("{} \"{}\": refused a redirect to \"{}\" (only http and https)", word, hop.url, to.full);
    if (secure && to.scheme != "https")
      return model::Errorf("{} \"{}\": refused a redirect from HTTPS to plain HTTP (\"{}\")", word, hop.url, to.full);
    if (redirects == kMaxRedirects)
      return model::Errorf("{} \"{}\": stopped after {} redirects", word, hop.url, kMaxRedirects);
    NextHop(hop, resp.status, from, to);
  }
}

}  // namespace

namespace {

// The body of the opening below: none.
size_t NoBody(char*, size_t, size_t, void*) { return 0; }

}  // namespace

void Preconnect(const Request& like) {
  if (util::StartsWithIgnoreCase(like.url, "https://")) detail::StartReadingTrustStore();
  const CurlApi* api = Curl();
  if (!api) return;
  const CurlApi& C = *api;
  const Address at = Parse(C, like.url, "");
  if (at.scheme != "http" && at.scheme != "https") return;
  long limitMs = 300000;
  if (like.connectTimeout.count() > 0) limitMs = static_cast<long>(like.connectTimeout.count());
  if (like.timeout.count() > 0) limitMs = std::min(limitMs, static_cast<long>(like.timeout.count()));
  // Lives with the opening's thread, which the handle's TLS set-up calls back.
  auto trust = std::make_shared<detail::TrustUse>();
  detail::Preconnect(
      C, detail::OriginKey(at.scheme, at.host, at.port),
      [&C, url = like.url, secure = at.scheme == "https", proxy = like.useEnvironmentProxy, limitMs, trust](CURL* h) {
        C.easy_setopt(h, CURLOPT_URL, url.c_str());
        detail::SetConnectionOptions(C, h, secure, proxy, trust.get());
        C.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
        C.easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMs);
        // libcurl has no call that opens a connection for later
        // requests (one opened with CURLOPT_CONNECT_ONLY is
        // never reused). An upload of unknown size over
        // HTTP/1.0 is refused once connected, before a byte of
        // a request is written ("Chunky upload is not supported
        // by HTTP 1.0"), and that leaves the connection in the
        // handle's cache like a finished exchange.
        C.easy_setopt(h, CURLOPT_UPLOAD, 1L);
        C.easy_setopt(h, CURLOPT_READFUNCTION, NoBody);
        C.easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
        // It would offer only "http/1.0", which a server may
        // refuse at the handshake; the requests speak HTTP/1.1
        // on the connection whatever it negotiated.
        C.easy_setopt(h, CURLOPT_SSL_ENABLE_ALPN, 0L);
      });
}

Result<Response> Do(const Request& req) {
  Response resp;
  if (Err e = Perform(req, resp)) {
    // A status above 0 means an answer had begun; the wrapper keeps the same text and lets
    // StatusBeforeFailure find the number.
    if (resp.status > 0) return Fail(std::make_shared<AfterStatusError>(e, resp.status));
    return Fail(e);
  }
  return resp;
}

}  // namespace kestro::http
