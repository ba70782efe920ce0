/*
 * Builds the AWS Signature Version 4 of a request and adds it as headers. The work runs one way:
 * method, path, query, headers and payload become one canonical text, its hash goes into the
 * string to sign, and a key derived from secret, date, region and service signs that. Sign is the
 * step that changes a request; the other functions compute text and keep no state between calls.
 * The date and token headers must be in the list before the signature is computed, because header
 * names and values are part of what is signed.
 */
#include "aws/sigv4.hpp"

#include "util/strings.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <ctime>

namespace kestro::aws::sigv4 {

namespace {

// Trims both ends and folds runs of spaces and tabs into one space.
std::string CanonicalValue(const std::string& v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // White space is remembered here, not written. It comes out as one space before the next
      // character, or not at all at either end: " a   b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string Hex(const std::string& bytes) { return util::HexLower(bytes); }

std::string SHA256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(std::string(reinterpret_cast<char*>(md), len));
}

// Gives the 32 raw bytes of the digest, not hex, because SigningKey feeds them back in as the next
// key. Signature turns the last result into hex.
std::string HMACSHA256(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string URIEncode(const std::string& s, bool keepSlash) { return util::PercentEncode(s, keepSlash ? "/" : ""); }

std::string URIDecode(const std::string& s) {
  // Lenient decoding keeps a broken escape as it stands, so it always gives a text.
  return util::PercentDecode(s, true, true).value_or(s);
}

std::string RemoveDotSegments(const std::string& path) {
  if (path.empty()) return "";
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "..") {
      // A ".." with nothing left to remove is ignored, so "/../x" gives "/x".
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out = path.front() == '/' ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + kept[i];
  // The root already ends in its slash, so with nothing kept no second one is added.
  if (path.back() == '/' && !kept.empty()) out.push_back('/');
  return out;
}

std::string CanonicalURI(const std::string& path) {
  std::string normalized = RemoveDotSegments(path);
  // Covers an empty path and a relative one that cancels out, such as "a/..".
  if (normalized.empty()) return "/";
  return URIEncode(normalized, true);
}

std::string CanonicalQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      // Decoding first and encoding again gives a character one spelling, whether or not it
      // arrived escaped.
      std::string k = URIDecode(piece.substr(0, eq));
      std::string v = eq == std::string::npos ? "" : URIDecode(piece.substr(eq + 1));
      pairs.emplace_back(URIEncode(k, false), URIEncode(v, false));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  // Sorted by encoded name, then by encoded value. A name without "=" still gets one: "b=2&a=1&a"
  // becomes "a=&a=1&b=2".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

void CanonicalHeaders(const HeaderList& headers, std::string& block, std::string& signedList) {
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [k, v] : headers) {
    std::string name = util::AsciiLower(k);
    std::string value = CanonicalValue(v);
    // Names that differ in case are one header. Their values are joined in the order given, so
    // "X-A: 1" and "x-a: 2" give "x-a:1,2".
    auto it = std::find_if(hs.begin(), hs.end(), [&](const auto& p) { return p.first == name; });
    if (it != hs.end()) {
      it->second += "," + value;
    } else {
      hs.emplace_back(name, value);
    }
  }
  std::stable_sort(hs.begin(), hs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  block.clear();
  signedList.clear();
  for (const auto& [k, v] : hs) {
    block += k + ":" + v + "\n";
    if (!signedList.empty()) signedList.push_back(';');
    signedList += k;
  }
}

std::string CanonicalRequest(const Request& req) {
  std::string block, signedList;
  CanonicalHeaders(req.headers, block, signedList);
  // The block brings its own final line end, so the line end added after it leaves a blank line
  // before the signed list.
  return req.method + "\n" + CanonicalURI(req.path) + "\n" + CanonicalQuery(req.query) + "\n" + block + "\n" +
         signedList + "\n" + SHA256Hex(req.payload);
}

std::string StringToSign(const std::string& amzDate, const std::string& scope, const std::string& canonicalRequest) {
  return "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + SHA256Hex(canonicalRequest);
}

std::string SigningKey(const std::string& secret, const std::string& date, const std::string& region,
                       const std::string& service) {
  // Each result keys the next step, so the order is fixed, and date, region and service must be
  // those of the scope in Signature.
  std::string k = HMACSHA256("AWS4" + secret, date);
  k = HMACSHA256(k, region);
  k = HMACSHA256(k, service);
  return HMACSHA256(k, "aws4_request");
}

std::string Signature(const Request& req, const std::string& secret, const std::string& amzDate,
                      const std::string& region, const std::string& service) {
  // The day is the first 8 characters: "20150830T123600Z" gives "20150830".
  std::string date = amzDate.substr(0, 8);
  std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  std::string sts = StringToSign(amzDate, scope, CanonicalRequest(req));
  return Hex(HMACSHA256(SigningKey(secret, date, region, service), sts));
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  namespace chr = std::chrono;
  auto day = chr::floor<chr::days>(t);
  chr::year_month_day ymd{day};
  // Fractions of a second are cut off, not rounded.
  chr::hh_mm_ss hms{chr::floor<chr::seconds>(t - day)};
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

void Sign(Request& req, const Credentials& creds, const std::string& region, const std::string& service,
          std::chrono::system_clock::time_point now) {
  std::string amzDate = AmzDate(now);
  req.headers.emplace_back("X-Amz-Date", amzDate);
  if (!creds.SessionToken.empty()) req.headers.emplace_back("X-Amz-Security-Token", creds.SessionToken);
  std::string block, signedList;
  // Signature canonicalizes the same list again, so signedList names what was signed as long as no
  // header is added between the two calls.
  CanonicalHeaders(req.headers, block, signedList);
  std::string sig = Signature(req, creds.SecretAccessKey, amzDate, region, service);
  std::string scope = amzDate.substr(0, 8) + "/" + region + "/" + service + "/aws4_request";
  // Added last, so that Authorization is not part of the signature it carries.
  req.headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.AccessKeyID + "/" + scope +
                                                ", SignedHeaders=" + signedList + ", Signature=" + sig);
}

}  // namespace kestro::aws::sigv4
