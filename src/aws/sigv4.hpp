// AWS Signature Version 4 for requests sent to AWS services.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "aws/credentials.hpp"

namespace kestro::aws::sigv4 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the signer sees it. `path` is the path exactly as it is sent
// on the request line, percent escapes and all ("/" when empty), and `query`
// the raw query string as sent (without "?").
struct Request {
  std::string method;
  std::string path = "/";
  std::string query;
  HeaderList headers;  // every header listed here is signed
  std::string payload;
};

std::string Hex(const std::string& bytes);
std::string SHA256Hex(const std::string& data);
std::string HMACSHA256(const std::string& key, const std::string& data);

// RFC 3986 encoding as AWS wants it: unreserved characters stay, everything
// else becomes %XX (upper case); '/' stays when keepSlash.
std::string URIEncode(const std::string& s, bool keepSlash);
std::string URIDecode(const std::string& s);

// RFC 3986 section 5.2.4, and runs of slashes taken as one, as AWS
// normalizes a path before signing it ("/a/./b/../c//" gives "/a/c/").
std::string RemoveDotSegments(const std::string& path);
// The path as sent, normalized, then encoded once more: AWS services other
// than S3 sign the encoding of the path's already encoded form, so
// "/base%20path/" signs as "/base%2520path/" and a '+' as "%2B".
std::string CanonicalURI(const std::string& path);
std::string CanonicalQuery(const std::string& query);
// The canonical header block (with its final line end) and the signed
// header list.
void CanonicalHeaders(const HeaderList& headers, std::string& block, std::string& signedList);

std::string CanonicalRequest(const Request& req);
std::string StringToSign(const std::string& amzDate, const std::string& scope, const std::string& canonicalRequest);
std::string SigningKey(const std::string& secret, const std::string& date, const std::string& region,
                       const std::string& service);
// The hex signature of a request whose headers already hold X-Amz-Date
// (amzDate) and, with session credentials, X-Amz-Security-Token.
std::string Signature(const Request& req, const std::string& secret, const std::string& amzDate,
                      const std::string& region, const std::string& service);

// "20150830T123600Z" for the given time.
std::string AmzDate(std::chrono::system_clock::time_point t);

// Adds X-Amz-Date, X-Amz-Security-Token (session credentials) and
// Authorization to the request's headers. The headers must hold Host.
void Sign(Request& req, const Credentials& creds, const std::string& region, const std::string& service,
          std::chrono::system_clock::time_point now);

}  // namespace kestro::aws::sigv4
