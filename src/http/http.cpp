#include "http/http.hpp"

#include "http/curl_api.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace kestro::http {

namespace {

struct Sink {
  const Request* req;
  Response* resp;
  bool tooLarge = false;
  bool aborted = false;
};

size_t WriteCb(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* s = static_cast<Sink*>(userdata);
  size_t n = size * nmemb;
  if (s->req->onBody) {
    if (!s->req->onBody(ptr, n)) {
      s->aborted = true;
      return 0;
    }
    return n;
  }
  if (s->req->maxBody && s->resp->body.size() + n > s->req->maxBody) {
    s->tooLarge = true;
    return 0;
  }
  s->resp->body.append(ptr, n);
  return n;
}

size_t HeaderCb(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* resp = static_cast<Response*>(userdata);
  size_t n = size * nitems;
  std::string line(buf, n);
  if (line.rfind("HTTP/", 0) == 0) {
    resp->headers.clear();  // a new answer after a redirect or 100-continue
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    resp->headers.emplace_back(name, value);
  }
  return n;
}

}  // namespace

std::string Response::Header(const std::string& name) const {
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [k, v] : headers) {
    if (k == lower) return v;
  }
  return "";
}

std::string MethodWord(const std::string& method) {
  if (method.empty()) return "Get";
  std::string w;
  w.push_back(method[0]);
  for (size_t i = 1; i < method.size(); ++i) w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(method[i]))));
  return w;
}

Err Do(const Request& req, Response& resp) {
  resp = Response{};
  std::string why;
  const CurlApi* api = Curl(&why);
  if (!api) return model::Errorf("{} \"{}\": {}", MethodWord(req.method), req.url, why);
  const CurlApi& C = *api;
  CURL* curl = C.easy_init();
  if (!curl) return model::Errorf("{} \"{}\": cannot create an HTTP client", MethodWord(req.method), req.url);
  struct curl_slist* hdrs = nullptr;
  curl_mime* mime = nullptr;
  Sink sink{&req, &resp};
  char errbuf[CURL_ERROR_SIZE] = {0};

  C.easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  C.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  C.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  C.easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCb);
  C.easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  C.easy_setopt(curl, CURLOPT_HEADERFUNCTION, HeaderCb);
  C.easy_setopt(curl, CURLOPT_HEADERDATA, &resp);
  C.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  C.easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  C.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  C.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (req.http11) C.easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (!req.useEnvironmentProxy) C.easy_setopt(curl, CURLOPT_PROXY, "");
  if (req.timeout.count() > 0) C.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connectTimeout.count() > 0)
    C.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  if (req.stallTimeout.count() > 0) {
    // Fewer bytes than seconds over the window: nothing is coming.
    long seconds = std::max(1L, static_cast<long>(req.stallTimeout.count() / 1000));
    C.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    C.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  const platform::TrustStore trust = platform::FindTrustStore();
  if (!trust.file.empty()) C.easy_setopt(curl, CURLOPT_CAINFO, trust.file.c_str());
  if (!trust.dir.empty()) C.easy_setopt(curl, CURLOPT_CAPATH, trust.dir.c_str());
  if (trust.file.empty() && trust.dir.empty() && platform::NativeTrustStore())
    C.easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  C.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  C.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);

  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hdrs = C.slist_append(hdrs, line.c_str());
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "content-type") hasContentType = true;
  }
  // libcurl would add these on its own; the platform sees only ours.
  hdrs = C.slist_append(hdrs, "Expect:");
  if (!hasContentType && req.multipart.empty()) hdrs = C.slist_append(hdrs, "Content-Type:");
  C.easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);

  if (!req.multipart.empty()) {
    mime = C.mime_init(curl);
    for (const auto& p : req.multipart) {
      curl_mimepart* part = C.mime_addpart(mime);
      C.mime_name(part, p.name.c_str());
      if (!p.filePath.empty()) {
        CURLcode rc = C.mime_filedata(part, p.filePath.c_str());
        if (rc != CURLE_OK) {
          C.mime_free(mime);
          C.slist_free_all(hdrs);
          C.easy_cleanup(curl);
          return model::Errorf("open {}: no such file or directory", p.filePath);
        }
        C.mime_filename(part, p.fileName.c_str());
        if (!p.contentType.empty()) C.mime_type(part, p.contentType.c_str());
      } else {
        C.mime_data(part, p.value.data(), p.value.size());
      }
    }
    C.easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    C.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET" && req.body.empty()) {
    C.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    C.easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    C.easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    C.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    C.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = C.easy_perform(curl);
  C.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
  Err err;
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : C.easy_strerror(rc);
    if (sink.tooLarge) why = "answer body too large";
    // A stalled transfer says so itself ("Operation too slow…").
    if (rc == CURLE_OPERATION_TIMEDOUT && why.rfind("Operation too slow", 0) != 0)
      why += " (Client.Timeout exceeded while awaiting headers)";
    err = model::Errorf("{} \"{}\": {}", MethodWord(req.method), req.url, why);
  }
  if (mime) C.mime_free(mime);
  C.slist_free_all(hdrs);
  C.easy_cleanup(curl);
  return err;
}

}  // namespace kestro::http
