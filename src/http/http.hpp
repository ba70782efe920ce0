// A thin HTTP client over libcurl shared by every outside party: the
// platform API, the key set, Mixpanel and GitHub. TLS verifies against the
// system's trust store and honours SSL_CERT_FILE and SSL_CERT_DIR.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "model/errors.hpp"

namespace kestro::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart form; a file part streams from disk.
struct Part {
  std::string name;
  std::string filePath;     // file part when not empty
  std::string fileName;     // the filename parameter of a file part
  std::string contentType;  // of a file part
  std::string value;        // of a plain field
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::vector<Part> multipart;                  // sent as multipart/form-data when not empty
  std::chrono::milliseconds timeout{0};         // whole exchange; 0 = none
  std::chrono::milliseconds connectTimeout{0};  // 0 = libcurl's default
  // Abandons a transfer that moves no byte for this long (whole seconds,
  // at least one); 0 = never. For long downloads that have no overall limit.
  std::chrono::milliseconds stallTimeout{0};
  // Redirects (301, 302, 303, 307, 308; at most 10) are followed the way
  // browsers and Go's client do: 301/302/303 go on as a GET without a body,
  // 307/308 repeat method and body, credentials (Authorization, Cookie) go
  // only to the scheme, host and port first addressed, and a request that
  // begins over HTTPS is never led to anything but HTTPS.
  bool followRedirects = true;
  bool useEnvironmentProxy = true;
  bool http11 = true;
  // When set, the body is handed here piece by piece instead of being kept;
  // returning false aborts the transfer.
  std::function<bool(const char* data, size_t len)> onBody;
  // Largest body kept in memory; 0 = no limit. A larger answer fails.
  size_t maxBody = 0;
};

struct Response {
  long status = 0;
  std::string body;
  Headers headers;  // names in lower case
  std::string Header(const std::string& name) const;
};

// Performs the exchange. Transport failures come back as errors in the form
// `Get "https://…": <reason>`, the reason written for the program's users
// (never libcurl's own wording); any HTTP status is a success here.
Result<Response> Do(const Request& req);

// Opens, on a thread of its own, the connection that a request like this
// one would be sent on (its address's scheme, host and port, its proxy
// setting, its connection limit), so that the handshakes overlap other work
// of the run; nothing is sent. A request to that origin that starts
// meanwhile waits for it, within its own limits, and goes out on it. Every
// request reuses the connections of earlier ones to the same origin.
void Preconnect(const Request& like);

// The failure of an exchange whose answer had begun: its status line came,
// then the body was cut short, grew past its limit or was refused by the
// caller. Its text is its cause's.
class AfterStatusError : public model::WrappedError {
 public:
  AfterStatusError(Err cause, long status) : WrappedError(model::Text(cause), cause), Status(status) {}
  long Status;
};

// The status of the answer before its exchange failed; 0 when none came.
inline long StatusBeforeFailure(const Err& e) {
  const auto* a = model::As<AfterStatusError>(e);
  return a ? a->Status : 0;
}

// Go-style method spelling used in error texts: "Get", "Post", …
std::string MethodWord(const std::string& method);

}  // namespace kestro::http
