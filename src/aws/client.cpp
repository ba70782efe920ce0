/*
 * Turns an action name and a parameter list into one signed form POST to AWS and hands back the
 * parsed XML result or an error with a code. Client::Call drives it: it resolves the endpoint,
 * splits it for signing, builds the body, signs, sends, then picks a parser by HTTP status.
 * Signing has to come after the body and Host are settled, because the signature covers them.
 * Failures inside Call go through one helper that masks the secret key and session token in the
 * error's message and text.
 */
#include "aws/client.hpp"

#include <cstdlib>
#include <set>

#include "aws/sigv4.hpp"
#include "http/http.hpp"
#include "util/nesting.hpp"
#include "util/strings.hpp"

namespace kestro::aws {

const Service kSTS{"STS", "sts", "2011-06-15", "STS", "sts"};
const Service kCloudFormation{"CloudFormation", "cloudformation", "2010-05-15", "CLOUDFORMATION", "cloudformation"};

namespace {

// An unset variable and an empty one look the same to the caller, so exporting an endpoint
// variable as empty switches that override off.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Error codes that the SDKs model as their own types; they print as
// "<Code>: <Message>", every other code as "api error <Code>: <Message>".
bool Modeled(const std::string& code) {
  static const std::set<std::string> modeled{"AlreadyExistsException", "InsufficientCapabilitiesException",
                                             "LimitExceededException", "TokenAlreadyExistsException",
                                             "ExpiredTokenException",  "MalformedPolicyDocument",
                                             "PackedPolicyTooLarge",   "RegionDisabledException",
                                             "IDPRejectedClaim",       "InvalidIdentityToken",
                                             "IDPCommunicationError",  "InvalidAuthorizationMessageException"};
  return modeled.count(code) > 0;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. An empty pattern matches at every position and would grow the string without
// end, hence the early return; credentials without a session token rely on it.
void ReplaceAll(std::string& s, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

struct URL {
  std::string scheme, authority, path, query;
};

bool ParseURL(const std::string& text, URL& u) {
  size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  u.scheme = text.substr(0, sep);
  u.scheme = util::AsciiLower(u.scheme);
  if (u.scheme != "http" && u.scheme != "https") return false;
  std::string rest = text.substr(sep + 3);
  size_t slash = rest.find_first_of("/?#");
  u.authority = rest.substr(0, slash);
  // User info is not part of a Host header, so everything up to the last "@" is dropped.
  if (size_t at = u.authority.rfind('@'); at != std::string::npos) u.authority = u.authority.substr(at + 1);
  if (u.authority.empty()) return false;
  std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
  // The fragment goes first, so a "?" inside it is not mistaken for the start of a query.
  if (size_t hash = tail.find('#'); hash != std::string::npos) tail = tail.substr(0, hash);
  size_t q = tail.find('?');
  u.path = tail.substr(0, q);
  u.query = q == std::string::npos ? "" : tail.substr(q + 1);
  if (u.path.empty()) u.path = "/";
  // The default port is left out of Host, as HTTP clients do.
  std::string defPort = u.scheme == "https" ? ":443" : ":80";
  // The compared suffix includes the colon, so ":8443" is not cut on https. The strict size test
  // keeps an authority that is nothing but the port from becoming empty.
  if (u.authority.size() > defPort.size() &&
      u.authority.compare(u.authority.size() - defPort.size(), defPort.size(), defPort) == 0) {
    u.authority.resize(u.authority.size() - defPort.size());
  }
  return true;
}

}  // namespace

model::Err ClientError(const std::string& code, const std::string& message, model::Err cause) {
  return std::make_shared<AWSError>(code, message, code + ": " + message, std::move(cause));
}

std::string ErrorCode(const model::Err& e) {
  if (const AWSError* ae = model::As<AWSError>(e)) return ae->Code;
  return "";
}

std::string ResolveEndpoint(const Service& svc, const std::string& region) {
  std::string specific = Env((std::string("AWS_ENDPOINT_URL_") + svc.envSuffix).c_str());
  if (!specific.empty()) return specific;
  std::string general = Env("AWS_ENDPOINT_URL");
  if (!general.empty()) return general;
  std::string suffix = region.rfind("cn-", 0) == 0 ? ".amazonaws.com.cn" : ".amazonaws.com";
  return std::string("https://") + svc.endpointPrefix + "." + region + suffix;
}

// Parameters keep the order of the list. Without parameters, GetCallerIdentity gives
// "Action=GetCallerIdentity&Version=2011-06-15".
std::string FormBody(const std::string& action, const std::string& version, const Params& params) {
  // Appended piece by piece: GCC 12 warns (-Wstringop-overflow, a false
  // positive) when it inlines `"literal" + std::string&&`.
  std::string body = "Action=";
  body += sigv4::URIEncode(action, false);
  body += "&Version=";
  body += sigv4::URIEncode(version, false);
  for (const auto& [k, v] : params) {
    body += '&';
    body += sigv4::URIEncode(k, false);
    body += '=';
    body += sigv4::URIEncode(v, false);
  }
  return body;
}

namespace {

// pugixml builds and walks its tree without recursion, but an answer nested
// deeper than any the services send is refused all the same, as every other
// outside document is.
struct NestingCheck : pugi::xml_tree_walker {
  bool tooDeep = false;
  bool for_each(pugi::xml_node&) override {
    // pugixml counts the document's direct children as depth 0, so kMaxNesting levels pass and the
    // next one fails. Returning false ends the walk at once.
    tooDeep = static_cast<std::size_t>(depth()) >= util::kMaxNesting;
    return !tooDeep;
  }
};

bool NestingWithin(pugi::xml_document& doc) {
  NestingCheck check;
  doc.traverse(check);
  return !check.tooDeep;
}

}  // namespace

// Yields nothing unless a non-empty Code is found, so a caller that gets a value can rely on its
// code; the message and request ID may be empty.
std::optional<ErrorBody> ParseErrorBody(const std::string& body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size()) || !NestingWithin(doc)) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  pugi::xml_node err = root.child("Error");
  // Some answers have Error as the root instead of inside a wrapper. The request ID is then looked
  // up in that same element, otherwise beside Error.
  if (!err && std::string(root.name()) == "Error") err = root;
  if (!err) return std::nullopt;
  ErrorBody out;
  out.code = err.child_value("Code");
  if (out.code.empty()) return std::nullopt;
  out.message = err.child_value("Message");
  out.requestID = root.child_value("RequestId");
  if (out.requestID.empty()) out.requestID = root.child_value("RequestID");
  return out;
}

Result<QueryAnswer> ParseAnswerBody(const std::string& body, const std::string& action) {
  // The result node is a mere handle into the document's tree, so the answer carries the document
  // along; the node is valid only while that document lives.
  QueryAnswer out{std::make_shared<pugi::xml_document>(), pugi::xml_node()};
  pugi::xml_parse_result pr = out.doc->load_buffer(body.data(), body.size());
  if (!pr) return Fail(model::Errorf("{} at offset {}", pr.description(), pr.offset));
  if (!NestingWithin(*out.doc)) {
    return Fail(model::Errorf("the answer is nested deeper than {} levels", util::kMaxNesting));
  }
  std::string want = action + "Response";
  pugi::xml_node root = out.doc->document_element();
  if (want != root.name()) return Fail(model::Errorf("expected element <{}>, found <{}>", want, root.name()));
  out.result = root.child((action + "Result").c_str());
  if (!out.result) return Fail(model::Errorf("<{}Result> is missing", action));
  return out;
}

// An unmodeled code gives, for instance, "operation error STS: GetCallerIdentity, https response
// error StatusCode: 403, RequestID: r1, api error AccessDenied: no".
std::string ResponseErrorText(const Service& svc, const std::string& op, long status, const std::string& requestID,
                              const std::string& code, const std::string& message) {
  std::string api = Modeled(code) ? code + ": " + message : "api error " + code + ": " + message;
  return fmt::format("operation error {}: {}, https response error StatusCode: {}, RequestID: {}, {}", svc.id, op,
                     status, requestID, api);
}

Result<QueryAnswer> Client::Call(const std::string& action, const Params& params) const {
  // The text is the full printed line, the message the bare reason; without a message the text
  // serves as both. Status 0 means that no HTTP answer was received.
  auto fail = [&](const std::string& code, const std::string& text, model::Err cause = nullptr, long status = 0,
                  const std::string& rid = "", const std::string& message = "") {
    // Secrets never travel in error texts, even when a peer echoes them.
    std::string t = text, m = message.empty() ? text : message;
    for (const std::string* secret : {&cfg_.Creds.SecretAccessKey, &cfg_.Creds.SessionToken}) {
      ReplaceAll(t, *secret, "****");
      ReplaceAll(m, *secret, "****");
    }
    auto e = std::make_shared<AWSError>(code, m, t, std::move(cause));
    e->StatusCode = status;
    e->RequestID = rid;
    return Fail(e);
  };
  std::string prefix = fmt::format("operation error {}: {}, ", svc_.id, action);

  std::string endpoint = ResolveEndpoint(svc_, cfg_.Region);
  URL u;
  if (!ParseURL(endpoint, u)) {
    return fail("InvalidEndpoint", prefix + "resolve endpoint: invalid endpoint address \"" + endpoint + "\"");
  }

  sigv4::Request sr;
  sr.method = "POST";
  sr.path = u.path;
  sr.query = u.query;
  sr.payload = FormBody(action, svc_.version, params);
  // Host is set by hand because it is signed: it must equal what the HTTP client sends, which is
  // why ParseURL drops the default port.
  sr.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}, {"Host", u.authority}};
  sigv4::Sign(sr, cfg_.Creds, cfg_.Region, svc_.signingName, std::chrono::system_clock::now());

  http::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = sr.headers;
  // Added after signing, so the signature does not cover it.
  req.headers.emplace_back("User-Agent", "kestro");
  req.body = sr.payload;
  // The signature is bound to this host and path and would not hold at another address. A 3xx
  // answer therefore ends in the error branch below.
  req.followRedirects = false;
  req.connectTimeout = std::chrono::seconds(10);
  req.timeout = std::chrono::seconds(60);
  req.maxBody = 4 * 1024 * 1024;
  auto answered = http::Do(req);
  if (!answered) {
    model::Err e = answered.error();
    return fail("RequestSendError",
                prefix + "https response error StatusCode: 0, RequestID: , request send failed, " + e->Error(), e);
  }
  const http::Response& resp = *answered;
  std::string requestID = resp.Header("x-amzn-requestid");
  if (requestID.empty()) requestID = resp.Header("x-amz-request-id");

  if (resp.status < 200 || resp.status >= 300) {
    auto said = ParseErrorBody(resp.body);
    if (!said) {
      std::string text =
          fmt::format("{}https response error StatusCode: {}, RequestID: {}, ", prefix, resp.status, requestID);
      std::string code;
      if (resp.body.empty()) {
        code = "UnknownError";
        text += "api error UnknownError: UnknownError";
      } else {
        // A body that is no AWS error, such as a proxy's HTML page, gets its own code, and the
        // status and request ID are still reported.
        code = "DeserializationError";
        text += "deserialization failed, failed to decode response error: the answer is not an AWS error document";
      }
      return fail(code, text, nullptr, resp.status, requestID);
    }
    // The body's request ID, when it names one, is the one the service logged.
    if (!said->requestID.empty()) requestID = said->requestID;
    return fail(said->code, ResponseErrorText(svc_, action, resp.status, requestID, said->code, said->message), nullptr,
                resp.status, requestID, said->message);
  }

  // The status was a success here, so the service may already have carried out the action although
  // its answer cannot be read; an error from this point does not prove that nothing was created.
  std::string base = fmt::format("{}https response error StatusCode: {}, RequestID: {}, deserialization failed, ",
                                 prefix, resp.status, requestID);
  auto answer = ParseAnswerBody(resp.body, action);
  if (!answer) {
    return fail("DeserializationError", base + "failed to decode response body, " + answer.error()->Error(), nullptr,
                resp.status, requestID);
  }
  return answer;
}

}  // namespace kestro::aws
