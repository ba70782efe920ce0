#include "releases/release.hpp"

#include "util/strings.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>

#include "config_manager/json_text.hpp"
#include "http/http.hpp"
#include "logger/logger.hpp"
#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "platform/fs_path.hpp"
#include "platform/platform.hpp"
#include "platform/temp_file.hpp"
#include "util/nesting.hpp"
#include "util/scan.hpp"

namespace kestro::releases {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Published beside the programs; one sha256sum line per asset.
constexpr const char* kChecksumAsset = "checksums.txt";
constexpr size_t kMaxApiAnswer = 16u << 20;
constexpr size_t kMaxChecksumList = 1u << 20;
constexpr std::chrono::seconds kDownloadStall{60};
constexpr std::chrono::seconds kDownloadConnect{15};
// Enough of a download's start to tell its executable format.
constexpr size_t kProgramHead = 64;

std::string ReasonPhrase(long status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string StatusText(long status) {
  std::string r = ReasonPhrase(status);
  return r.empty() ? std::to_string(status) : fmt::format("{} {}", status, r);
}

// The "://" is part of the comparison, so asking for "http" does not match an https address.
bool SchemeIs(const std::string& url, const char* scheme) {
  return util::StartsWithIgnoreCase(url, std::string(scheme) + "://");
}

// One path segment (owner, repository, tag), percent-encoded.
std::string PathSegment(const std::string& s) { return util::PercentEncode(s); }

struct ghAsset {
  int64_t id = 0;
  std::string name;
  int64_t size = -1;  // bytes, as the release lists them; -1 when it does not
};

struct ghRelease {
  std::string tagName;
  std::vector<ghAsset> assets;
};

// Only a value that is not an object fails. A field that is absent or of the wrong type keeps its
// default: an empty tag is later dropped by SortReleaseTags, and a size left at -1 makes
// downloadLastVersion refuse the asset.
Result<ghRelease> DecodeRelease(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(model::New("release is not an object"));
  ghRelease out;
  if (auto t = j.find("tag_name"); t != j.end() && t->is_string()) out.tagName = t->get<std::string>();
  if (auto a = j.find("assets"); a != j.end() && a->is_array()) {
    for (const auto& item : *a) {
      if (!item.is_object()) continue;
      ghAsset asset;
      if (auto id = item.find("id"); id != item.end() && id->is_number_integer()) asset.id = id->get<int64_t>();
      if (auto n = item.find("name"); n != item.end() && n->is_string()) asset.name = n->get<std::string>();
      if (auto z = item.find("size"); z != item.end() && z->is_number_integer() && z->get<int64_t>() >= 0)
        asset.size = z->get<int64_t>();
      out.assets.push_back(std::move(asset));
    }
  }
  return out;
}

// The GitHub releases client; each operation builds its own.
class githubClient {
 public:
  // limit bounds each request to the releases API.
  explicit githubClient(const config::Configs& c, std::chrono::milliseconds limit = kReleaseApiLimit)
      : limit_(limit),
        base_(c.Services.GithubApiUrl),
        owner_(c.Release.Organization),
        repo_(c.Release.Repository),
        token_(c.Release.GithubToken),
        userAgent_("kestro-cli/" + c.Version) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }

  // An entry that is not an object is skipped, so one malformed release does not hide the others.
  // The answer as a whole must still be a list.
  Result<std::vector<ghRelease>> ListReleases() {
    auto j = getJSON(repoPath() + "/releases");
    if (!j) return Fail(j.error());
    if (!j->is_array()) return Fail(model::New("invalid releases answer: not a list"));
    std::vector<ghRelease> out;
    for (const auto& item : *j) {
      if (auto r = DecodeRelease(item)) out.push_back(std::move(*r));
    }
    return out;
  }

  Result<ghRelease> GetReleaseByTag(const std::string& tag) {
    auto j = getJSON(repoPath() + "/releases/tags/" + PathSegment(tag));
    if (!j) return Fail(j.error());
    auto out = DecodeRelease(*j);
    if (!out) return Fail(model::Wrapf(out.error(), "invalid release answer: {}", out.error()));
    return out;
  }

  // Asks for the asset's raw content without following the redirect and
  // returns where the content lives. The token goes only to the API.
  Result<std::string> GetReleaseAssetLocation(int64_t id) {
    http::Request req;
    req.url = base_ + repoPath() + "/releases/assets/" + std::to_string(id);
    req.headers = headers("application/octet-stream");
    req.followRedirects = false;
    req.timeout = limit_;
    req.connectTimeout = std::min<std::chrono::milliseconds>(limit_, 15s);
    req.maxBody = kMaxApiAnswer;
    auto answered = http::Do(req);
    if (!answered) return Fail(answered.error());
    const http::Response& resp = *answered;
    if (resp.status >= 300 && resp.status < 400) {
      std::string location = resolve(resp.Header("location"));
      if (location.empty())
        return Fail(model::Errorf("GET {}: {} without a location", req.url, StatusText(resp.status)));
      // The location is a redirect taken by hand: the same rule as for the
      // ones the client follows, an HTTPS request never leads to plain HTTP.
      if (SchemeIs(req.url, "https") && !SchemeIs(location, "https"))
        return Fail(model::Errorf("GET {}: refused a download location that is not HTTPS (\"{}\")", req.url, location));
      return location;
    }
    if (resp.status >= 200 && resp.status < 300) {
      return Fail(model::Errorf("GET {}: the release service answered without a download location", req.url));
    }
    return Fail(statusError(req.url, resp));
  }

 private:
  std::string repoPath() const { return "/repos/" + PathSegment(owner_) + "/" + PathSegment(repo_); }

  // With an empty token the Authorization header is left out altogether and the request goes out
  // anonymously.
  http::Headers headers(const std::string& accept) const {
    http::Headers h{{"Accept", accept}, {"User-Agent", userAgent_}, {"X-GitHub-Api-Version", "2022-11-28"}};
    if (!token_.empty()) h.emplace_back("Authorization", "Bearer " + token_);
    return h;
  }

  // A relative redirect location is taken against the API's own origin.
  std::string resolve(const std::string& loc) const {
    // A location that contains "://" is taken as complete, and an empty one stays empty for the
    // caller to report.
    if (loc.empty() || loc.find("://") != std::string::npos) return loc;
    size_t scheme = base_.find("://");
    size_t hostEnd = scheme == std::string::npos ? std::string::npos : base_.find('/', scheme + 3);
    std::string origin = hostEnd == std::string::npos ? base_ : base_.substr(0, hostEnd);
    return loc.front() == '/' ? origin + loc : origin + "/" + loc;
  }

  // Adds the "message" text from a JSON error body when there is one. A body that is nested too
  // deeply, is not JSON or has no such text must not hide the HTTP status, so parse errors are
  // swallowed and the status is reported alone.
  static Err statusError(const std::string& url, const http::Response& resp) {
    std::string message;
    try {
      auto j = util::JSONNestingWithin(resp.body) ? nlohmann::json::parse(resp.body) : nlohmann::json();
      if (j.is_object() && j.contains("message") && j["message"].is_string()) message = j["message"].get<std::string>();
    } catch (const std::exception&) {
    }
    if (message.empty()) return model::Errorf("GET {}: {}", url, StatusText(resp.status));
    return model::Errorf("GET {}: {} {}", url, StatusText(resp.status), message);
  }

  Result<nlohmann::json> getJSON(const std::string& path) {
    http::Request req;
    req.url = base_ + path;
    req.headers = headers("application/vnd.github+json");
    req.timeout = limit_;
    // Connecting never gets more time than the whole request: a limit of 5 s also cuts the connect
    // timeout to 5 s, while the default 60 s leaves it at 15 s.
    req.connectTimeout = std::min<std::chrono::milliseconds>(limit_, 15s);
    req.maxBody = kMaxApiAnswer;
    auto answered = http::Do(req);
    if (!answered) return Fail(answered.error());
    const http::Response& resp = *answered;
    if (resp.status < 200 || resp.status >= 300) return Fail(statusError(req.url, resp));
    auto parsed = config_manager::ParseJSONText(resp.body);
    if (!parsed) return Fail(model::Wrapf(parsed.error(), "GET {}: invalid answer: {}", req.url, parsed.error()));
    return parsed;
  }

  std::chrono::milliseconds limit_;
  std::string base_, owner_, repo_, token_, userAgent_;
};

// Takes the highest version by value, whatever order the service lists the releases in. Fails when
// no tag has the release form, so front() is never called on an empty list.
Result<std::string> getLastVersion(githubClient& client) {
  auto releases = client.ListReleases();
  if (!releases) return Fail(releases.error());
  std::vector<std::string> tags;
  tags.reserve(releases->size());
  for (const auto& r : *releases) tags.push_back(r.tagName);
  auto sorted = SortReleaseTags(tags);
  if (sorted.empty()) return Fail(model::New("no release versions found"));
  return sorted.front();
}

// Hashes data as it arrives, so the program need not be held in memory. The context is freed with
// the object.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(const char* data, size_t len) { EVP_DigestUpdate(ctx_.get(), data, len); }
  // Finalizes the context, so call it once and after the last Update. The digest is lower case, as
  // is the one from FindChecksum, so the two can be compared as plain strings.
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return util::HexLower({reinterpret_cast<const char*>(md), len});
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// A plain GET of a download location: no authorization, redirects followed.
// It may take as long as DownloadLimit gives a download of its size; a host
// that stops sending is given up after a minute of silence, and one that
// sends a byte now and then when that limit is up.
http::Request PlainGet(const std::string& url, const std::string& userAgent, uint64_t bytes) {
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", userAgent}};
  req.followRedirects = true;
  req.connectTimeout = kDownloadConnect;
  req.stallTimeout = kDownloadStall;
  req.timeout = DownloadLimit(bytes);
  return req;
}

// A new temporary file beside the program, under a random name.
Err CreateBeside(const fs::path& dir, const std::string& base, platform::TemporaryFile& tmp) {
  std::random_device rd;
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd());
  // Only a taken name leads to another try, at most eight in all; success and other errors return
  // at once. Staying in the program's own folder lets the final rename work within one file
  // system.
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path p = dir / platform::FsPath(fmt::format(".{}.update-{:016x}", base, rng()));
    Err e = tmp.Create(p.string());
    if (!platform::NameTaken(e)) return e;
  }
  return model::Errorf("open {}: too many name clashes", (dir / platform::FsPath(base)).string());
}

// Whether the file at path is still the program that runs.
Err StillRunning(const std::string& path) {
  auto same = platform::IsRunningProgram(path);
  if (!same) return same.error();
  if (!*same)
    return model::Errorf(
        "{} is not the program that runs any more: it was replaced or removed after this kestro "
        "started; run the update again",
        path);
  return nullptr;
}

}  // namespace

// The text must be used up after the triple, so a tag with a suffix such as "v1.2.3-rc1" is not a
// release tag.
bool IsReleaseTag(const std::string& tag) {
  std::string_view s = tag;
  return util::scan::TakeChar(s, 'v') && util::scan::TakeTriple(s) && s.empty();
}

// Compares dot-separated parts from the left, ignoring one leading "v". In "v1.9.0" and "v1.10.0"
// the first parts are equal and 9 is less than 10, so the first is less, although plain text order
// would say the opposite.
bool versionLess(const std::string& a, const std::string& b) {
  auto split = [](std::string s) {
    if (!s.empty() && s.front() == 'v') s.erase(s.begin());
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t dot = s.find('.', start);
      parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  // Decimal parts compared by value, whatever their length, so no number is
  // too long to compare and leading zeros do not count.
  auto cmp = [](std::string x, std::string y) {
    // "007" becomes "7", and a part of zeros only becomes empty, which is shorter than, and so
    // less than, any other number.
    auto strip = [](std::string& s) {
      size_t nz = s.find_first_not_of('0');
      s.erase(0, nz == std::string::npos ? s.size() : nz);
    };
    strip(x);
    strip(y);
    // Without leading zeros the number with more digits is the larger one. Only at equal length
    // does text order match numeric order, so the length has to be compared first.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    int c = x.compare(y);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  };
  auto pa = split(a), pb = split(b);
  size_t n = std::min(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int c = cmp(pa[i], pb[i]);
    if (c != 0) return c < 0;
  }
  // When all shared parts are equal, the version with fewer parts is less: "1.2" comes before
  // "1.2.0".
  return pa.size() < pb.size();
}

std::vector<std::string> SortReleaseTags(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  for (const auto& t : tags) {
    if (IsReleaseTag(t)) kept.push_back(t);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const std::string& a, const std::string& b) { return versionLess(b, a); });
  return kept;
}

// Returns the digest in lower case from the first well-formed line for exactly this name. Other
// lines are skipped, and the last line needs no line break.
std::optional<std::string> FindChecksum(const std::string& list, const std::string& name) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    std::string line = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? list.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "<digest>  <name>" (text mode) or "<digest> *<name>" (binary mode).
    if (line.size() < 66 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) continue;
    // The 64 digits fill positions 0 to 63, the two separators 64 and 65, and the name starts at
    // 66. The size check above must come first, since it keeps those positions within the line.
    std::string digest = line.substr(0, 64);
    if (!std::all_of(digest.begin(), digest.end(), [](unsigned char ch) { return std::isxdigit(ch); })) continue;
    if (line.substr(66) != name) continue;
    return util::AsciiLower(std::move(digest));
  }
  return std::nullopt;
}

std::chrono::seconds DownloadLimit(uint64_t bytes) {
  uint64_t perRate = bytes / kMinDownloadRate + (bytes % kMinDownloadRate != 0);
  return kDownloadFloor + std::chrono::seconds(std::min<uint64_t>(perRate, 365ull * 24 * 3600));
}

// Without an io object the messages are dropped, so callers need no check of their own.
void Release::print(const std::string& text) {
  if (io) io->Print(text);
}

Result<std::string> Release::GetLastVersion(model::Context& ctx) {
  githubClient client(*config);
  return getLastVersion(client);
}

Err Release::UpdateToTheLastVersion(model::Context& ctx, const std::string& invocationPath) {
  githubClient client(*config);
  auto last = getLastVersion(client);
  if (!last) {
    print(fmt::format("error get last version: {}\n", last.error()));
    return last.error();
  }
  const std::string tag = *last;
  if (tag == "v" + config->Version) {
    print("Nothing to update\n");
    return nullptr;
  }
  updated_ = false;
  downloadLastVersion(ctx, tag, kReleaseApiLimit);
  // Each failure of the download has been printed where it happened.
  return updated_ ? nullptr : model::Errorf("the update to {} failed", tag);
}

void Release::ValidateLastVersion(model::Context& ctx, const std::string& invocationPath) {
  // The check is a courtesy before the sign-in: a release service that
  // accepts the connection and never answers must not hold the sign-in up.
  githubClient client(*config, kReleaseCheckLimit);
  auto last = getLastVersion(client);
  if (!last) {
    print(fmt::format("error get last version: {}\n", last.error()));
    return;
  }
  const std::string tag = *last;
  bool differs = tag != "v" + config->Version;
  if (differs) print(fmt::format("There is new version of kestro: {}\n", tag));
  auto env = cfgManager->ReadEnvConfig();
  if (!env) {
    print(fmt::format("error get environment config: {}\n", env.error()));
    return;
  }
  // Its requests to the release service keep to the same limit; the
  // download itself to the one every download has.
  if (env->AutoUpdate && differs) downloadLastVersion(ctx, tag, kReleaseCheckLimit);
}

// Installs the release's program for this platform over the running
// program's own file. The new program is written beside the old one and
// renamed over it only once it is complete (and matches the published
// checksum), so a failed update leaves the installed program as it was.
void Release::downloadLastVersion(model::Context& ctx, const std::string& tag, std::chrono::milliseconds apiLimit) {
  githubClient client(*config, apiLimit);
  const std::string& assetName = config->Services.ReleaseAsset;
  const std::string userAgent = "kestro-cli/" + config->Version;

  auto found = client.GetReleaseByTag(tag);
  if (!found) {
    print(fmt::format("Failed to get release: {}\n", found.error()));
    return;
  }
  const ghRelease& rel = *found;
  const ghAsset* asset = nullptr;
  const ghAsset* sums = nullptr;
  for (const auto& a : rel.assets) {
    if (!asset && a.name == assetName) asset = &a;
    if (!sums && a.name == kChecksumAsset) sums = &a;
  }
  if (!asset) {
    print(fmt::format("Could not find asset {} in release {}\n", assetName, tag));
    return;
  }

  auto failDownload = [&](const Err& e) {
    logger::Error("downloadLastVersion", e, {{"version", tag}, {"asset", assetName}});
    print(fmt::format("Failed to download asset: {}\n", e));
  };

  // What the release lists is what must arrive: a cut-off body without
  // Content-Length, or a web page answered with 200, is never installed.
  if (asset->size < 0) return failDownload(model::Errorf("release {} does not list the size of {}", tag, assetName));
  const uint64_t listed = static_cast<uint64_t>(asset->size);

  // The published checksum, when the release has a list of them.
  std::string expected;
  if (sums) {
    auto sumsAt = client.GetReleaseAssetLocation(sums->id);
    if (!sumsAt) return failDownload(sumsAt.error());
    const std::string& loc = *sumsAt;
    http::Request req =
        PlainGet(loc, userAgent, sums->size >= 0 ? std::min<uint64_t>(sums->size, kMaxChecksumList) : kMaxChecksumList);
    req.maxBody = kMaxChecksumList;
    auto answered = http::Do(req);
    if (!answered) return failDownload(answered.error());
    const http::Response& resp = *answered;
    if (resp.status < 200 || resp.status >= 300)
      return failDownload(model::Errorf("GET {}: {}", loc, StatusText(resp.status)));
    auto listed = FindChecksum(resp.body, assetName);
    if (!listed)
      return failDownload(model::Errorf("{} of release {} lists no checksum for {}", kChecksumAsset, tag, assetName));
    expected = *listed;
  }

  auto assetAt = client.GetReleaseAssetLocation(asset->id);
  if (!assetAt) return failDownload(assetAt.error());
  const std::string& location = *assetAt;

  auto target = platform::ExecutablePath();
  if (!target) {
    print(fmt::format("Failed to get path: {}\n", target.error()));
    return;
  }
  fs::path targetPath = platform::FsPath(*target);
  // The program's file may have been replaced since it started (another
  // update, a package manager): installing then would put the download
  // over a program this one knows nothing of, or beside it under a name
  // of the system's making.
  if (Err e = StillRunning(*target)) {
    print(fmt::format("Failed to get path: {}\n", e));
    return;
  }
  // One update of a program at a time: another one replacing it meanwhile
  // is waited for (at most as long as this one could take), after which
  // the program is found replaced.
  const auto lockWait = DownloadLimit(listed) + DownloadLimit(kMaxChecksumList) + 4 * apiLimit;
  auto lock = platform::LockFile(*target, std::chrono::milliseconds(0));
  if (!lock) {
    print(fmt::format("Waiting for another update of {} to finish\n", *target));
    lock = platform::LockFile(*target, lockWait);
  }
  if (!lock) {
    print(fmt::format("Failed to get path: {}\n", lock.error()));
    return;
  }
  if (Err e = StillRunning(*target)) {
    print(fmt::format("Failed to get path: {}\n", e));
    return;
  }

  platform::TemporaryFile tmp;
  if (Err e = CreateBeside(targetPath.parent_path(), targetPath.filename().string(), tmp)) {
    print(fmt::format("Failed to create file: {}\n", e));
    return;
  }

  Sha256 hash;
  uint64_t received = 0;
  std::string head;  // the first bytes, for the executable format
  bool writeFailed = false, cancelled = false, tooLong = false, notProgram = false;
  std::string writeError;
  http::Request req = PlainGet(location, userAgent, listed);
  req.onBody = [&](const char* data, size_t len) {
    if (ctx.Done()) {
      cancelled = true;
      return false;
    }
    if (received + len > listed) {
      tooLong = true;
      return false;
    }
    if (head.size() < kProgramHead) {
      head.append(data, std::min(len, kProgramHead - head.size()));
      if (head.size() == kProgramHead && !platform::IsNativeProgram(head)) {
        notProgram = true;
        return false;
      }
    }
    if (!tmp.Write(data, len)) {
      writeFailed = true;
      writeError = platform::LastErrorText();
      return false;
    }
    hash.Update(data, len);
    received += len;
    return true;
  };
  auto answered = http::Do(req);
  Err dlErr = ErrOf(answered);
  const long status = answered ? answered->status : http::StatusBeforeFailure(dlErr);
  if (writeFailed) {
    print(fmt::format("Failed to save file: write {}: {}\n", tmp.Path(), writeError));
    return;
  }
  if (cancelled) return failDownload(model::New("the update was interrupted"));
  if (status != 0 && (status < 200 || status >= 300))
    return failDownload(model::Errorf("GET {}: {}", location, StatusText(status)));
  auto notAProgram = [&] {
    return failDownload(model::Errorf("{} of release {} is not a program for this system", assetName, tag));
  };
  if (notProgram) return notAProgram();
  if (tooLong)
    return failDownload(
        model::Errorf("GET {}: the download is longer than the {} bytes that release {} lists", location, listed, tag));
  if (dlErr) return failDownload(dlErr);
  if (std::string cl = answered->Header("content-length"); !cl.empty() && cl != std::to_string(received))
    return failDownload(model::Errorf("GET {}: received {} of {} bytes", location, received, cl));
  if (received == 0) return failDownload(model::Errorf("GET {}: the download is empty", location));
  if (received != listed)
    return failDownload(model::Errorf("GET {}: received {} bytes, release {} lists {} for {}", location, received, tag,
                                      listed, assetName));
  if (!platform::IsNativeProgram(head)) return notAProgram();
  if (Err e = tmp.Close()) {
    print(fmt::format("Failed to save file: {}\n", e));
    return;
  }
  if (!expected.empty()) {
    std::string got = hash.HexDigest();
    if (got != expected)
      return failDownload(model::Errorf("checksum mismatch for {}: expected {}, got {}", assetName, expected, got));
  }

  std::error_code ec;
  fs::permissions(platform::FsPath(tmp.Path()),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::replace, ec);
  if (ec) {
    print(fmt::format("Failed to set file permissions: chmod {}: {}\n", tmp.Path(), platform::ErrorText(ec)));
    return;
  }
  if (Err e = platform::SyncFile(tmp.Path())) {
    print(fmt::format("Failed to save file: {}\n", e));
    return;
  }
  // Replaced while this one downloaded, by something that does not take
  // the lock.
  if (Err e = StillRunning(*target)) {
    print(fmt::format("Failed to get path: {}\n", e));
    return;
  }
  if (Err e = platform::ReplaceFile(tmp.Path(), *target)) {
    print(fmt::format("Failed to save file: {}\n", e));
    return;
  }
  tmp.Keep();
  logger::Info("updated the program", {{"version", tag}, {"path", *target}});
  updated_ = true;
  print(fmt::format("You updated to version {}\n", tag));
}

}  // namespace kestro::releases
