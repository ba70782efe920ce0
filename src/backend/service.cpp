/*
 * Turns the operations of the platform API into HTTP exchanges, and their answers into records or
 * errors. A JSON operation goes through jsonOperation and makeRequest, which builds the address
 * and the request, to doRequest, and its answer on to decodeAnswer. Uploads build a multipart
 * request in formDataRequest instead, and the rescue archive streams to a file. A status of 400 or
 * more ends in statusError, an exchange that breaks off in transportFailure. Address and sign-in
 * come from the shared configuration, and the token is looked up anew for each request built.
 */
#include "backend/service.hpp"

#include <fmt/format.h>
#include "http/curl_api.hpp"
#include "util/strings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "helpers/helpers.hpp"
#include "logger/logger.hpp"
#include "model/backend_model.hpp"
#include "platform/files.hpp"
#include "platform/fs_path.hpp"
#include "platform/platform.hpp"

namespace kestro::backend {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// An answer past this size is one whose decoding weighs on the memory.
constexpr size_t kLargeAnswer = 1u << 20;

// Characters a path may carry unescaped.
bool PathChar(unsigned char c) {
  if (util::IsUnreserved(c)) return true;
  // strchr also finds the terminating zero of its list, so a zero byte has to be ruled out
  // separately; it then gets escaped.
  return std::strchr("!$&'()*+,;=:@/", c) != nullptr && c != 0;
}

// Keeps valid percent-escapes and the path's own characters, escapes the
// rest (a "?" or "#" in a path parameter stays part of the path).
Result<std::string> EscapePath(const std::string& p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '%') {
      // Two hex digits must follow the "%". "a%2" ends too soon, and the whole path is refused.
      if (i + 2 >= p.size() || util::HexDigit(p[i + 1]) < 0 || util::HexDigit(p[i + 2]) < 0) {
        return Fail(model::Errorf("invalid escape \"{}\" in the request path", p.substr(i, 3)));
      }
      // The escape is copied in its own spelling, so it is not escaped a second time and its
      // letters keep their case.
      out.append(p, i, 3);
      i += 2;
    } else if (PathChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      util::AppendPercentEscape(out, c);
    }
  }
  return out;
}

// Joins path elements with single slashes, dropping empty and "." segments
// and resolving ".." (never above the root); a trailing slash of the last
// element survives.
std::string JoinPath(const std::vector<std::string>& elems) {
  // One list takes the segments of all elements, so slashes where elements meet make no
  // difference: "/base/", "/api/v1" and "/clouds" give "/base/api/v1/clouds".
  std::vector<std::string> segs;
  for (const auto& e : elems) {
    size_t start = 0;
    while (start <= e.size()) {
      size_t slash = e.find('/', start);
      if (slash == std::string::npos) slash = e.size();
      std::string seg = e.substr(start, slash - start);
      if (seg == "..") {
        if (!segs.empty()) segs.pop_back();
      } else if (!seg.empty() && seg != ".") {
        segs.push_back(seg);
      }
      start = slash + 1;
    }
  }
  std::string p;
  for (const auto& s : segs) p += "/" + s;
  if (p.empty()) p = "/";
  // The root is already a slash; the last test keeps it from becoming "//".
  if (!elems.empty() && !elems.back().empty() && elems.back().back() == '/' && p.back() != '/') p += "/";
  return p;
}

// The pairs of a query text; malformed pairs are dropped, as browsers do.
std::map<std::string, std::vector<std::string>> ParseQuery(const std::string& raw) {
  std::map<std::string, std::vector<std::string>> q;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string::npos) amp = raw.size();
    std::string pair = raw.substr(start, amp - start);
    // Moved on before the checks below, since a skipped pair jumps straight back to the loop's
    // condition.
    start = amp + 1;
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    size_t eq = pair.find('=');
    auto k = util::PercentDecode(pair.substr(0, eq), true);
    auto v = eq == std::string::npos ? std::optional<std::string>("") : util::PercentDecode(pair.substr(eq + 1), true);
    // A broken escape in name or value drops the pair. A bare name such as "a" stays, with an
    // empty value.
    if (!k || !v) continue;
    q[*k].push_back(*v);
  }
  return q;
}

// Owns one libcurl URL handle and releases it at the end of the scope; copying is barred so that
// it is not released twice. The handle is null when there is no API table or libcurl could not
// create one, so callers check h before they use it.
struct CurlUrl {
  const http::CurlApi* C;
  CURLU* h;
  explicit CurlUrl(const http::CurlApi* api) : C(api), h(api ? api->url() : nullptr) {}
  ~CurlUrl() {
    if (h) C->url_cleanup(h);
  }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  std::string Get(CURLUPart part) const {
    char* s = nullptr;
    // An absent part and a failed read look the same to the caller: both give "". The text belongs
    // to libcurl and goes back through its own free once copied.
    if (C->url_get(h, part, &s, 0) != CURLUE_OK || !s) return "";
    std::string out(s);
    C->free(s);
    return out;
  }
};

// Refuses an empty method and one holding a space or a line break, which would break up the
// request line.
bool ValidMethod(const std::string& m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (!(std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c))) return false;
  }
  return true;
}

// Lowers the first letter so that a system message can follow a colon: "No such file or directory"
// becomes "no such file or directory".
std::string Lower1(std::string s) {
  if (!s.empty()) s[0] = util::AsciiLower(s[0]);
  return s;
}

// Outside text as it may be shown: control characters escaped.
std::string Shown(const std::string& text) {
  std::string out;
  // Read as unsigned, so that the bytes of UTF-8 text, 0x80 and up, are not taken for control
  // characters and pass unchanged. A line break comes out as "\x0a".
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The title under which a failed request is logged: "PostCloud" gives "PostCloud req", while
// PostPackageSearch stands by itself.
std::string RequestEntry(const std::string& op) { return op == "PostPackageSearch" ? op : op + " req"; }

}  // namespace

// Checks the shape of the record strictly but accepts gaps: a missing or null field leaves its
// text empty, while a field of the wrong type fails the whole decoding. The "statusCode" is
// checked and not stored; statusError fills StatusCode from the HTTP status.
Result<model::BackStatusError> DecodeStatusError(const std::string& body) {
  auto fail = [](std::string why) { return Fail(model::New(std::move(why))); };
  // The texts end up behind "failed to unmarshal error response: " in front
  // of the user, so they say what the answer was, not what a decoder thought.
  auto kind = [](const json& v) -> std::string {
    if (v.is_object()) return "an object";
    if (v.is_array()) return "a list";
    if (v.is_string()) return "a text";
    if (v.is_boolean()) return "true or false";
    if (v.is_null()) return "null";
    return "a number";
  };
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return fail("the answer is empty");
  json j;
  if (std::string why = backend_model::ParseJSON(body, j); !why.empty()) return fail("the answer is not JSON");
  if (!j.is_object()) return fail(fmt::format("the answer is {}, not a JSON object", kind(j)));
  if (auto it = j.find("statusCode"); it != j.end() && !it->is_null()) {
    // An unsigned number above INT64_MAX does not count as whole here. So 404 passes, 1.5 fails as
    // a number that is not whole, and "404" in quotes fails as a text.
    bool whole = it->is_number_integer() &&
                 !(it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX));
    if (!whole && it->is_number()) return fail("its \"statusCode\" is not a whole number");
    if (!whole) return fail(fmt::format("its \"statusCode\" is {}, not a whole number", kind(*it)));
  }
  model::BackStatusError out;
  for (auto [key, dst] : {std::pair<const char*, std::string*>{"error", &out.Err}, {"message", &out.Message}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(fmt::format("its \"{}\" is {}, not a text", key, kind(*it)));
    *dst = it->get<std::string>();
  }
  return out;
}

// cfg must not be null, as requests read address, version and run token through it. cfgManager may
// be null; authToken then serves as the sign-in unless a run token is set.
service::service(config::Configs* cfg, std::string authToken, config_manager::IConfigManager* cfgManager)
    : cfg(cfg), authToken(std::move(authToken)), cfgManager_(cfgManager) {}

// Picks the sign-in in a fixed order: the run token, then the token in the stored settings, then
// the one given to the constructor. The last stands in when there is no manager or the settings
// cannot be read; a stored token that is empty is returned as it is.
std::string service::currentToken() {
  // KESTRO_TOKEN is this run's sign-in, whatever the settings hold.
  if (!cfg->Services.RunToken.empty()) return cfg->Services.RunToken;
  if (!cfgManager_) return authToken;
  // The token is read through a store of its own: re-preparing the shared
  // store here would drop whatever document a command has loaded into it
  // (for example the manifest between reading and rewriting it). The shared
  // store's lock orders this read after a sign-in's write in progress.
  auto lk = cfgManager_->Lock();
  config_manager::vCfg reader;
  auto env = reader.ReadEnvConfig();
  if (!env) return authToken;
  return env->Token;
}

void service::Preconnect() {
  // Without a sign-in no connection is opened ahead of time.
  if (currentToken().empty()) return;
  // The options every request of createRequest connects with.
  http::Request like;
  like.url = cfg->BackendAPI.Url;
  like.timeout = timeout_;
  like.connectTimeout = timeout_;
  like.useEnvironmentProxy = false;
  http::Preconnect(like);
}

Result<std::string> service::buildURL(const std::string& path, const Query& query) const {
  const std::string& base = cfg->BackendAPI.Url;
  std::string why;
  const http::CurlApi* C = http::Curl(&why);
  if (!C) return Fail(model::Errorf("cannot build the request address: {}", why));
  CurlUrl u(C);
  if (!u.h) return Fail(model::New("cannot build the request address: out of memory"));
  // The flag lets a scheme through that this libcurl does not support, so such an address does not
  // fail here as an invalid URL.
  if (CURLUcode rc = C->url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return Fail(model::Errorf("the platform address \"{}\" is not a valid URL", base));
  }
  // Get reads the base path without decoding it, so escapes already in the configured address
  // reach EscapePath whole and are kept.
  auto escaped = EscapePath(JoinPath({u.Get(CURLUPART_PATH), "/api/v1", path}));
  if (!escaped) return escaped;
  const std::string& joined = *escaped;
  // Set so that libcurl can reject the path. The value itself is replaced below, and the result
  // uses the joined text.
  if (CURLUcode rc = C->url_set(u.h, CURLUPART_PATH, joined.c_str(), 0); rc != CURLUE_OK) {
    return Fail(model::Errorf("the platform address \"{}\" with the path \"{}\" is not a valid URL", base, joined));
  }
  auto q = ParseQuery(u.Get(CURLUPART_QUERY));
  // A parameter of the call replaces every value the configured address holds under the same name.
  for (const auto& [k, v] : query) q[k] = {v};
  std::string encoded;
  for (const auto& [k, vals] : q) {
    for (const auto& v : vals) {
      if (!encoded.empty()) encoded.push_back('&');
      encoded += util::PercentEncode(k, "", true) + "=" + util::PercentEncode(v, "", true);
    }
  }
  // libcurl only supplies scheme and authority: it would rewrite the
  // escapes of path and query in its own case.
  std::string fragment = u.Get(CURLUPART_FRAGMENT);
  // Reduced to "/" with no query or fragment, the URL prints as the origin and one slash, which
  // the check below relies on.
  C->url_set(u.h, CURLUPART_PATH, "/", 0);
  C->url_set(u.h, CURLUPART_QUERY, nullptr, 0);
  C->url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
  std::string origin = u.Get(CURLUPART_URL);
  if (origin.empty() || origin.back() != '/')
    return Fail(model::Errorf("the platform address \"{}\" is not a valid URL", base));
  // The joined path starts with its own slash, so this one has to go.
  origin.pop_back();
  std::string out = origin + joined;
  if (!encoded.empty()) out += "?" + encoded;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

// Sets what JSON and form requests have in common. Preconnect repeats the address, timeout and
// proxy settings for its early connection, so a change to those here belongs there too.
Result<http::Request> service::createRequest(const std::string& method, const std::string& url, std::string body,
                                             const std::string& contentType) {
  if (!ValidMethod(method)) return Fail(model::Errorf("invalid request method \"{}\"", method));
  if (url.empty()) return Fail(model::New("no request address"));
  http::Request out;
  out.method = method;
  out.url = url;
  out.body = std::move(body);
  // The token is sent as it stands, with no scheme word in front of it.
  out.headers = {{"Content-Type", contentType},
                 {"User-Agent", fmt::format("{}/{}", "kestro-cli", cfg->Version)},
                 {"Authorization", currentToken()}};
  out.timeout = timeout_;
  out.connectTimeout = timeout_;
  out.maxBody = kMaxAnswer;
  out.useEnvironmentProxy = false;
  out.http11 = true;
  out.followRedirects = true;
  return out;
}

void service::logRequest(const http::Request& req) {
  json headers = json::object();
  for (const auto& [k, v] : req.headers) {
    // Authorization holds the sign-in token and is left out of the log, however its name is
    // written. The other values go into lists, as push_back turns the null of a new name into an
    // array.
    if (!util::EqualsIgnoreCase(k, "Authorization")) headers[k].push_back(v);
  }
  logger::Info(fmt::format("send {} request", req.method), {{"url", req.url}, {"headers", headers}});
}

// Logs the failure and hands the same error back, so that callers can pass it on in one
// expression.
Err service::transportFailure(Err e) {
  // A status seen means the answer began and its body failed to arrive.
  logger::Error(http::StatusBeforeFailure(e) > 0 ? "ReadAll" : "client.Do", e);
  return e;
}

// Builds the error for an answer of 400 or more. A body that decodes gives a BackStatusError,
// wrapped in an ErrorAnswer when there is a hint to add. One that does not decode gives an
// ErrorAnswer around the decoding failure. Answered looks for both types for this reason.
Err service::statusError(const http::Request& req, long status, const std::string& contentType,
                         const std::string& body) {
  auto decoded = DecodeStatusError(body);
  if (!decoded) {
    Err cause = decoded.error();
    logger::Error("Unmarshal", cause);
    // What came back, and from where: an HTML page of a proxy or gateway
    // says more by its status and type than by its lack of JSON.
    Err unread = model::Wrapf(cause, "failed to unmarshal error response: {} (HTTP {} from {} {}, Content-Type: {})",
                              cause, status, req.method, req.url, contentType.empty() ? "none" : Shown(contentType));
    return std::make_shared<ErrorAnswer>(unread->Error() + SignInRefusedHint(status), unread, status);
  }
  auto be = std::make_shared<model::BackStatusError>(std::move(*decoded));
  // Taken from the HTTP answer, so it holds even when the body names no status or another one.
  be->StatusCode = static_cast<int>(status);
  std::string hint = SignInRefusedHint(status);
  // A 404, for example, has no hint and goes back unwrapped; a 401 or 403 continues to the
  // wrapper.
  if (hint.empty()) return be;
  return std::make_shared<ErrorAnswer>(be->Error() + hint, be, status);
}

// Gives a text to append to an error, hence the leading space, or "" for a status other than 401
// and 403. statusError reads the empty text as a sign that no wrapper is needed.
std::string service::SignInRefusedHint(long status) const {
  // currentToken prefers the run token to the stored one, so while it is set a new `kestro login`
  // would change nothing and the advice has to name the variable.
  const bool runToken = !cfg->Services.RunToken.empty();
  // 401: the sign-in itself is not taken; 403: it is, but not for this.
  if (status == 401) {
    if (runToken) {
      return fmt::format(" (the platform refused the sign-in of {}: set it to a valid token)",
                         config::kRunTokenVariable);
    }
    return " (the platform refused the sign-in: run `kestro login` to sign in again)";
  }
  if (status == 403) {
    if (runToken) {
      return fmt::format(
          " (the platform refused the sign-in of {} for this: set it to a token of an account "
          "allowed to do it)",
          config::kRunTokenVariable);
    }
    return " (the platform refused the sign-in for this: run `kestro login` to sign in with an account allowed to "
           "do it)";
  }
  return "";
}

Result<std::string> service::doRequest(const http::Request& req) {
  logRequest(req);
  auto answered = http::Do(req);
  if (!answered) return Fail(transportFailure(answered.error()));
  http::Response& resp = *answered;
  // Whatever comes back below 400 counts as success, a redirect status included. The body is moved
  // out, not copied, as it may be large.
  if (resp.status < 400) return std::move(resp.body);
  return Fail(statusError(req, resp.status, resp.Header("Content-Type"), resp.body));
}

// A bad address or method fails here before anything is sent or logged as a request.
Result<std::string> service::makeRequest(const std::string& method, const std::string& path, const std::string& body,
                                         const Query& query) {
  auto url = buildURL(path, query);
  if (!url) return url;
  auto req = createRequest(method, *url, body, "application/json");
  if (!req) return Fail(req.error());
  return doRequest(*req);
}

Result<http::Request> service::formDataRequest(const std::string& method, const std::string& path,
                                               const std::vector<bm::FileData>& files, const FormFields& fields,
                                               const Query& query) {
  auto url = buildURL(path, query);
  if (!url) return Fail(url.error());
  std::vector<http::Part> parts;
  for (const auto& f : files) {
    // Fail before anything is sent when a file cannot be read; the bytes
    // themselves stream from disk while the request goes out.
    std::FILE* fp = f.FilePath.empty() ? nullptr : std::fopen(f.FilePath.c_str(), "rb");
    if (!fp) {
      // errno is kept before the message is built, since calls made for the message may change it.
      // An empty path was not opened at all, so it gets the code of a missing file.
      int code = f.FilePath.empty() ? ENOENT : errno;
      return Fail(model::Errorf("open {}: {}", f.FilePath, Lower1(std::generic_category().message(code))));
    }
    std::fclose(fp);
    std::error_code ec;
    // On some platforms fopen opens a directory for reading without complaint, so the check above
    // does not catch one. If this test itself fails, the path is treated as no directory.
    if (fs::is_directory(platform::FsPath(f.FilePath), ec))
      return Fail(model::Errorf("read {}: is a directory", f.FilePath));
    http::Part p;
    p.name = f.FieldName;
    p.filePath = f.FilePath;
    // The last component of the path is sent as the file name, not the local directories before
    // it.
    p.fileName = platform::FsPath(f.FilePath).filename().string();
    p.contentType = f.ContentType;
    parts.push_back(std::move(p));
  }
  for (const auto& [k, v] : fields) {
    http::Part p;
    p.name = k;
    p.value = v;
    parts.push_back(std::move(p));
  }
  // libcurl completes the type with the boundary of the form it writes.
  auto req = createRequest(method, *url, "", "multipart/form-data");
  if (!req) return Fail(req.error());
  req->multipart = std::move(parts);
  return req;
}

Result<std::string> service::makeFormDataRequest(const std::string& method, const std::string& path,
                                                 const std::vector<bm::FileData>& files, const FormFields& fields,
                                                 const Query& query) {
  auto req = formDataRequest(method, path, files, fields, query);
  if (!req) return Fail(req.error());
  return doRequest(*req);
}

// Streams the answer into answerFile and returns its length. Failures are sorted by where they
// arose: a local write gives AnswerNotSavedError, a broken exchange or too large an answer goes
// through transportFailure, and an error status has its body read back from the file for
// statusError.
Result<std::uint64_t> service::makeFormDataDownload(const std::string& method, const std::string& path,
                                                    const std::vector<bm::FileData>& files,
                                                    const std::string& answerFile, std::uint64_t maxAnswer) {
  auto req = formDataRequest(method, path, files, {}, {});
  if (!req) return Fail(req.error());
  // Opened after the request is built, so an unreadable upload or a bad address leaves the
  // answer's file untouched.
  auto opened = platform::File::Create(answerFile, 0600, true);
  if (!opened) return Fail(std::make_shared<AnswerNotSavedError>(model::Text(opened.error()), opened.error()));
  platform::File out = std::move(*opened);
  // Written a quarter MiB at a time: libcurl hands the body over in pieces
  // of 16 KiB.
  constexpr std::size_t kPiece = 256 << 10;
  std::string pending;
  pending.reserve(kPiece);
  std::uint64_t received = 0;
  bool tooLarge = false;
  Err writeError;
  req->onBody = [&](const char* data, size_t len) {
    // Written as a subtraction because received + len could overflow; received stays at or below
    // maxAnswer, so this cannot wrap. With a limit of 100 and 90 received, a piece of 11 stops the
    // transfer and a piece of 10 still fits.
    if (len > maxAnswer - received) {
      tooLarge = true;
      return false;
    }
    received += len;
    pending.append(data, len);
    if (pending.size() >= kPiece) {
      writeError = out.WriteAll(pending.data(), pending.size());
      pending.clear();
    }
    return !writeError;
  };
  logRequest(*req);
  auto answered = http::Do(*req);
  // Writes the rest that did not fill a whole piece, also when the exchange broke off. After a
  // failed write nothing more is tried.
  if (!writeError && !pending.empty()) writeError = out.WriteAll(pending.data(), pending.size());
  // The file is closed on both outcomes, and before an error body is read back from it. A failure
  // to close counts as a failed write, unless an earlier write already failed and has the better
  // reason.
  if (Err ce = out.Close(); !writeError) writeError = ce;
  // Looked at before the exchange's own result: a failed write stops the transfer, and the error
  // that causes there would hide the full disk behind it.
  if (writeError) return Fail(std::make_shared<AnswerNotSavedError>(model::Text(writeError), writeError));
  // In the words of an answer too large to keep in memory.
  auto tooLargeError = [&](long status) -> Err {
    return std::make_shared<http::AfterStatusError>(
        model::Errorf("{} \"{}\": answer body too large", http::MethodWord(req->method), req->url), status);
  };
  if (!answered) {
    Err e = answered.error();
    return Fail(transportFailure(tooLarge ? tooLargeError(http::StatusBeforeFailure(e)) : e));
  }
  if (answered->status < 400) return received;
  // The platform's error body, which the answer's file now holds.
  if (received > kMaxAnswer) return Fail(transportFailure(tooLargeError(answered->status)));
  auto body = platform::ReadFileCapped(answerFile, kMaxAnswer);
  if (!body) {
    logger::Error("ReadAll", body.error());
    return Fail(body.error());
  }
  return Fail(statusError(*req, answered->status, answered->Header("Content-Type"), *body));
}

// ---- operations ---------------------------------------------------------------

template <typename Resp>
Result<Resp> service::decodeAnswer(const std::string& op, std::string answer, logger::SourceLocation loc) {
  Resp rec{};
  // What receiving a large answer left free (the blocks it grew through)
  // goes back before its records take their room.
  if (answer.size() > kLargeAnswer) platform::ReturnFreeMemory();
  std::string why = bm::Decode(answer, rec);
  // Swapping with an empty string releases the text's memory at once, which clear() need not do.
  // The record and the text are then not both held while the answer is logged.
  std::string().swap(answer);
  if (!why.empty()) {
    // The decoder's reason goes to the log; the caller gets the shared InvalidServerResponse
    // value.
    logger::Error("Unmarshal", model::New(why), nullptr, loc);
    return Fail(InvalidServerResponse());
  }
  // Written straight from the record, and only when the log is on: the
  // document form of a large answer would take many times its size.
  logger::InfoJSON(op + " backend response", "response",
                   [&rec](std::string& text, const bm::TextFlush& flush) { bm::AppendJSONText(text, rec, flush); });
  return rec;
}

template <typename Resp>
Result<Resp> service::jsonOperation(const std::string& op, const char* method, const std::string& path,
                                    const ordered_json* body, const Query& query, logger::SourceLocation loc) {
  // Stays empty when the operation has no body to send.
  std::string payload;
  if (body) {
    // Caught here, so that an encoding failure reaches the caller as an error result like the
    // others and not as an exception.
    try {
      payload = bm::Marshal(*body);
    } catch (const std::exception& ex) {
      // Only text that is not UTF-8 fails to encode.
      logger::Error("Marshal", model::New(ex.what()), nullptr, loc);
      return Fail(model::New("cannot send the request: it holds text that is not UTF-8"));
    }
  }
  auto answer = makeRequest(method, path, payload, query);
  if (!answer) {
    // For a refusal that statusError could decode this is the first entry in the log; transport
    // failures have one already, and this adds the operation's name.
    logger::Error(RequestEntry(op), answer.error(), nullptr, loc);
    return Fail(answer.error());
  }
  // Moved in, so that decodeAnswer holds the sole copy and can free it early.
  return decodeAnswer<Resp>(op, std::move(*answer), loc);
}

Result<bm::DeleteEnvironmentResponse> service::DeleteEnvironment(const bm::DeleteEnvironmentRequest& req) {
  auto body = bm::ToJSON(req);
  return jsonOperation<bm::DeleteEnvironmentResponse>("DeleteEnvironment", "DELETE", "/environment", &body, {});
}

Result<std::vector<bm::GetCloudsResponse>> service::GetClouds(const bm::GetCloudsRequest& req) {
  Query q;
  // Sent when set and otherwise left out; "all=false" does not occur.
  if (req.All) q["all"] = "true";
  return jsonOperation<std::vector<bm::GetCloudsResponse>>("GetClouds", "GET", "/clouds", nullptr, q);
}

Result<std::vector<bm::GetEnvironmentsResponse>> service::GetEnvironments(const bm::GetEnvironmentsRequest& req) {
  Query q;
  if (req.All) q["all"] = "true";
  return jsonOperation<std::vector<bm::GetEnvironmentsResponse>>("GetEnvironments", "GET", "/environments", nullptr, q);
}

Result<bm::GetPackageVersionsResponse> service::GetPackageVersions(const bm::GetPackageVersionsRequest& req) {
  // The package goes out even when its name is empty, as "package=".
  return jsonOperation<bm::GetPackageVersionsResponse>("GetPackageVersions", "GET", "/package/versions", nullptr,
                                                       {{"package", req.Package}});
}

Result<bm::GetSetupPreflightResponse> service::GetSetupPreflight(const bm::GetSetupPreflightRequest& req) {
  Query q;
  // Empty filters are left out, so the platform does not see a parameter without a value.
  if (!req.Vendor.empty()) q["vendor"] = req.Vendor;
  if (!req.Provider.empty()) q["provider"] = req.Provider;
  return jsonOperation<bm::GetSetupPreflightResponse>("GetSetupPreflight", "GET", "/setup/preflight", nullptr, q);
}

Result<bm::GetTaskStatusResponse> service::GetTaskStatus(const bm::GetTaskStatusRequest& req) {
  // A GET that carries a JSON body as well as the task in its path.
  auto body = bm::ToJSON(req);
  return jsonOperation<bm::GetTaskStatusResponse>("GetTaskStatus", "GET", fmt::format("/task/{}/status", req.Task),
                                                  &body, {});
}

Result<bm::PostApproveDeploymentResponse> service::PostApproveDeployment(const bm::PostApproveDeploymentRequest& req) {
  // The deployment is named in the path alone, and the POST has no body. A "?" in it is escaped by
  // buildURL and does not start a query.
  return jsonOperation<bm::PostApproveDeploymentResponse>(
      "PostApproveDeployment", "POST", fmt::format("/deployment/{}/approve", req.Deployment), nullptr, {});
}

Result<bm::PostCloudResponse> service::PostCloud(const bm::PostCloudRequest& req) {
  auto body = bm::ToJSON(req);
  return jsonOperation<bm::PostCloudResponse>("PostCloud", "POST", "/cloud", &body, {});
}

Result<bm::PostEnvironmentResponse> service::PostEnvironment(const bm::PostEnvironmentRequest& req) {
  auto body = bm::ToJSON(req);
  return jsonOperation<bm::PostEnvironmentResponse>("PostEnvironment", "POST", "/environment", &body, {});
}

// Sent as a form and not through jsonOperation, so it logs its own failure before it joins the
// others at decodeAnswer.
Result<bm::PostPackageResponse> service::PostPackage(const bm::PostPackageRequest& req) {
  FormFields fields;
  if (req.Private) fields["private"] = "true";
  auto answer = makeFormDataRequest("POST", "/package", req.Files, fields, {});
  if (!answer) {
    logger::Error("PostPackage req", answer.error());
    return Fail(answer.error());
  }
  return decodeAnswer<bm::PostPackageResponse>("PostPackage", std::move(*answer), logger::SourceLocation::current());
}

Result<bm::PostPackageGetResponse> service::PostPackageGet(const bm::PostPackageGetRequest& req) {
  auto body = bm::ToJSON(req);
  return jsonOperation<bm::PostPackageGetResponse>("PostPackageGet", "GET", "/package/get", &body, {});
}

Result<bm::PostPackageInstallResponse> service::PostPackageInstall(const bm::PostPackageInstallRequest& req) {
  auto body = bm::ToJSON(req);
  return jsonOperation<bm::PostPackageInstallResponse>("PostPackageInstall", "POST", "/package/install", &body, {});
}

Result<bm::PostPackageSearchResponse> service::PostPackageSearch(const bm::PostPackageSearchRequest& req) {
  auto body = bm::ToJSON(req);
  return jsonOperation<bm::PostPackageSearchResponse>("PostPackageSearch", "POST", "/package/search", &body, {});
}

Result<bm::PostPackageStatusResponse> service::PostPackageStatus(const bm::PostPackageStatusRequest& req) {
  auto body = bm::ToJSON(req);
  return jsonOperation<bm::PostPackageStatusResponse>("PostPackageStatus", "POST", "/package/status", &body, {});
}

Result<std::uint64_t> service::PostRescueExtract(const bm::PostRescueExtractRequest& req,
                                                 const std::string& answerFile) {
  // This answer is an archive and not a record, so it skips decodeAnswer and has its own limit,
  // kMaxArchiveAnswer.
  auto answer = makeFormDataDownload("POST", "/rescue/tf/extract", req.Files, answerFile, kMaxArchiveAnswer);
  if (!answer) {
    logger::Error("PostRescueExtract req", answer.error());
    return answer;
  }
  // The size stands in for the content, which is already in the caller's file.
  logger::Info("PostRescueExtract backend response",
               {{"response_file_size", helpers::HumanReadableSize(static_cast<int64_t>(*answer))}});
  return answer;
}

Result<bm::PostVendorSetupResponse> service::PostVendorSetup(const bm::PostVendorSetupRequest& req) {
  auto body = bm::ToJSON(req);
  return jsonOperation<bm::PostVendorSetupResponse>("PostVendorSetup", "POST", "/vendor/setup", &body, {});
}

// Shares its path with PostEnvironment and DeleteEnvironment; the method alone tells the three
// apart.
Result<bm::PutEnvironmentResponse> service::PutEnvironment(const bm::PutEnvironmentRequest& req) {
  auto body = bm::ToJSON(req);
  return jsonOperation<bm::PutEnvironmentResponse>("PutEnvironment", "PUT", "/environment", &body, {});
}

}  // namespace kestro::backend
