// Fakes of the services a command handler calls, and a harness that builds
// the whole command tree over them and runs it in-process, with the user's
// input and output as strings: for what handlers print, ask and send, where
// no real process, terminal or server is needed.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/jwt.hpp"
#include "aws/client.hpp"
#include "commands/root/command.hpp"
#include "config_manager/config_manager.hpp"
#include "logger/logger.hpp"
#include "model/backend_model.hpp"

namespace kestro::testing {

namespace bm = backend_model;

// Answers Validate from a script the test controls. An answer that names the
// expiry is the verifier's expiry error (the type the gate tells it by),
// worded as the answer says.
class FakeAuth : public auth::IAuthService {
 public:
  std::mutex mu;
  std::string answer;  // empty = valid
  std::atomic<int> calls{0};
  Err Validate(const config::Configs&) override {
    ++calls;
    std::lock_guard<std::mutex> lk(mu);
    if (answer.empty()) return nullptr;
    if (answer.find(auth::jwt::kExpired) != std::string::npos) {
      return std::make_shared<model::WrappedError>(answer, std::make_shared<auth::jwt::TokenExpiredError>());
    }
    return model::New(answer);
  }
  void Set(const std::string& a) {
    std::lock_guard<std::mutex> lk(mu);
    answer = a;
  }
};

// One answer of a scripted sequence: a body, or an error.
struct Reply {
  Reply(std::string b) : body(std::move(b)) {}  // NOLINT: a body reads as a reply
  Reply(const char* b) : body(b) {}             // NOLINT
  Reply(Err e) : error(std::move(e)) {}         // NOLINT
  std::string body;
  Err error;
};

// The file parts of an upload as the client would send them, each with the
// file's content at the time of the call (the command removes the file
// afterwards).
inline nlohmann::json FileParts(const std::vector<bm::FileData>& files) {
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& f : files) {
    std::ifstream in(f.FilePath, std::ios::binary);
    std::string content(std::istreambuf_iterator<char>(in), {});
    parts.push_back({{"field", f.FieldName}, {"type", f.ContentType}, {"path", f.FilePath}, {"content", content}});
  }
  return parts;
}

// The platform's client, scripted by method name: an answer body, decoded
// as the real client decodes the platform's, or an error; or a sequence of
// them (script), one per call, which comes first while it lasts. Every call
// is recorded with the request's fields as the client would send them (the
// real encoder's body where the request has one).
class FakeBackend : public backend::IBackendService {
 public:
  std::map<std::string, std::string> bodies;
  std::map<std::string, Err> errors;
  std::map<std::string, std::deque<Reply>> script;
  std::vector<std::pair<std::string, nlohmann::json>> calls;

  // The names of the methods called, in order.
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const auto& [method, request] : calls) out.push_back(method);
    return out;
  }

  Result<bm::DeleteEnvironmentResponse> DeleteEnvironment(const bm::DeleteEnvironmentRequest& r) override {
    return Answer<bm::DeleteEnvironmentResponse>("DeleteEnvironment", nlohmann::json(bm::ToJSON(r)));
  }
  Result<std::vector<bm::GetCloudsResponse>> GetClouds(const bm::GetCloudsRequest& r) override {
    return Answer<std::vector<bm::GetCloudsResponse>>("GetClouds", {{"all", r.All}});
  }
  Result<std::vector<bm::GetEnvironmentsResponse>> GetEnvironments(const bm::GetEnvironmentsRequest& r) override {
    return Answer<std::vector<bm::GetEnvironmentsResponse>>("GetEnvironments", {{"all", r.All}});
  }
  Result<bm::GetPackageVersionsResponse> GetPackageVersions(const bm::GetPackageVersionsRequest& r) override {
    return Answer<bm::GetPackageVersionsResponse>("GetPackageVersions", {{"package", r.Package}});
  }
  Result<bm::GetSetupPreflightResponse> GetSetupPreflight(const bm::GetSetupPreflightRequest& r) override {
    return Answer<bm::GetSetupPreflightResponse>("GetSetupPreflight", {{"vendor", r.Vendor}, {"provider", r.Provider}});
  }
  Result<bm::GetTaskStatusResponse> GetTaskStatus(const bm::GetTaskStatusRequest& r) override {
    return Answer<bm::GetTaskStatusResponse>("GetTaskStatus", {{"task", r.Task}});
  }
  Result<bm::PostApproveDeploymentResponse> PostApproveDeployment(const bm::PostApproveDeploymentRequest& r) override {
    return Answer<bm::PostApproveDeploymentResponse>("PostApproveDeployment", {{"deployment", r.Deployment}});
  }
  Result<bm::PostCloudResponse> PostCloud(const bm::PostCloudRequest& r) override {
    return Answer<bm::PostCloudResponse>("PostCloud", nlohmann::json(bm::ToJSON(r)));
  }
  Result<bm::PostEnvironmentResponse> PostEnvironment(const bm::PostEnvironmentRequest& r) override {
    return Answer<bm::PostEnvironmentResponse>("PostEnvironment", nlohmann::json(bm::ToJSON(r)));
  }
  Result<bm::PostPackageResponse> PostPackage(const bm::PostPackageRequest& r) override {
    return Answer<bm::PostPackageResponse>("PostPackage", {{"files", FileParts(r.Files)}, {"private", r.Private}});
  }
  Result<bm::PostPackageGetResponse> PostPackageGet(const bm::PostPackageGetRequest&) override {
    return Answer<bm::PostPackageGetResponse>("PostPackageGet", nullptr);
  }
  Result<bm::PostPackageInstallResponse> PostPackageInstall(const bm::PostPackageInstallRequest& r) override {
    return Answer<bm::PostPackageInstallResponse>("PostPackageInstall", nlohmann::json(bm::ToJSON(r)));
  }
  Result<bm::PostPackageSearchResponse> PostPackageSearch(const bm::PostPackageSearchRequest& r) override {
    return Answer<bm::PostPackageSearchResponse>("PostPackageSearch", {{"query", r.Query}, {"sort", r.Sort}});
  }
  Result<bm::PostPackageStatusResponse> PostPackageStatus(const bm::PostPackageStatusRequest& r) override {
    return Answer<bm::PostPackageStatusResponse>("PostPackageStatus", {{"package", r.Package}});
  }
  // The scripted body is the answer written to the caller's file.
  Result<std::uint64_t> PostRescueExtract(const bm::PostRescueExtractRequest& r,
                                          const std::string& answerFile) override {
    calls.emplace_back("PostRescueExtract", nlohmann::json{{"files", FileParts(r.Files)}});
    if (auto e = errors.find("PostRescueExtract"); e != errors.end()) return Fail(e->second);
    auto b = bodies.find("PostRescueExtract");
    if (b == bodies.end()) return Fail(model::New("PostRescueExtract: no answer scripted"));
    std::ofstream(answerFile, std::ios::binary | std::ios::trunc) << b->second;
    return b->second.size();
  }
  Result<bm::PostVendorSetupResponse> PostVendorSetup(const bm::PostVendorSetupRequest& r) override {
    return Answer<bm::PostVendorSetupResponse>("PostVendorSetup", nlohmann::json(bm::ToJSON(r)));
  }
  Result<bm::PutEnvironmentResponse> PutEnvironment(const bm::PutEnvironmentRequest& r) override {
    return Answer<bm::PutEnvironmentResponse>("PutEnvironment", nlohmann::json(bm::ToJSON(r)));
  }

 private:
  template <class T>
  Result<T> Answer(const std::string& method, nlohmann::json request) {
    calls.emplace_back(method, std::move(request));
    std::string body;
    if (auto s = script.find(method); s != script.end() && !s->second.empty()) {
      Reply next = std::move(s->second.front());
      s->second.pop_front();
      if (next.error) return Fail(next.error);
      body = std::move(next.body);
    } else {
      if (auto e = errors.find(method); e != errors.end()) return Fail(e->second);
      auto b = bodies.find(method);
      if (b == bodies.end()) return Fail(model::Errorf("{}: no answer scripted", method));
      body = b->second;
    }
    T out{};
    if constexpr (requires { bm::Decode(std::string_view(), out); }) {
      std::string why = bm::Decode(body, out);
      if (!why.empty()) return Fail(model::New(why));
      return out;
    } else {
      return Fail(model::Errorf("{}: the fake cannot decode this answer", method));
    }
  }
};

// The archiver: records what it is asked to pack, list and unpack. Archive
// writes `archive` as the zip; Extract records the received file's content
// and writes `extracted` (name, content) into the destination.
class FakeArchiver : public archiver::IArchiver {
 public:
  struct Call {
    std::string op;  // "Archive", "List", "Extract"
    std::vector<std::string> sources;
    std::string destination, ignoreFileName, excludedName;
    std::vector<std::string> extraFiles;
    std::string received;  // Extract: the archive's content
  };
  std::vector<Call> calls;
  std::string archive = "PK\x05\x06 the fake archive";
  Err archiveError, extractError;
  std::vector<archiver::ListedEntry> listed;
  Err listError;
  std::map<std::string, std::string> extracted;

  Err Archive(const std::vector<std::string>& sources, const std::string& destination,
              const std::string& ignoreFileName, const std::string& excludedName,
              const std::vector<std::string>& extraFiles) override {
    calls.push_back({"Archive", sources, destination, ignoreFileName, excludedName, extraFiles, ""});
    if (archiveError) return archiveError;
    std::ofstream(destination, std::ios::binary | std::ios::trunc) << archive;
    return nullptr;
  }
  Result<std::vector<archiver::ListedEntry>> List(const std::vector<std::string>& sources,
                                                  const std::string& ignoreFileName, const std::string& excludedName,
                                                  const std::vector<std::string>& extraFiles) override {
    calls.push_back({"List", sources, "", ignoreFileName, excludedName, extraFiles, ""});
    if (listError) return Fail(listError);
    return listed;
  }
  Err Extract(const std::string& archivePath, const std::string& destination) override {
    std::ifstream in(archivePath, std::ios::binary);
    calls.push_back(
        {"Extract", {archivePath}, destination, "", "", {}, std::string(std::istreambuf_iterator<char>(in), {})});
    if (extractError) return extractError;
    for (const auto& [name, content] : extracted) {
      std::ofstream(std::filesystem::path(destination) / name, std::ios::binary | std::ios::trunc) << content;
    }
    return nullptr;
  }
};

// The self-updater: the newest tag or an error, and the calls it got with
// the invocation path.
class FakeRelease : public releases::IRelease {
 public:
  Result<std::string> last = std::string("v1.2.5");
  Err updateError;
  std::vector<std::string> calls;  // "GetLastVersion", "UpdateToTheLastVersion <path>", ...
  Result<std::string> GetLastVersion(model::Context&) override {
    calls.push_back("GetLastVersion");
    return last;
  }
  Err UpdateToTheLastVersion(model::Context&, const std::string& invocationPath) override {
    calls.push_back("UpdateToTheLastVersion " + invocationPath);
    return updateError;
  }
  void ValidateLastVersion(model::Context&, const std::string& invocationPath) override {
    calls.push_back("ValidateLastVersion " + invocationPath);
  }
};

// An AWS error with its code, as the AWS layer returns it.
inline Err AWSFailure(const std::string& code, const std::string& message, long status = 0) {
  auto e = std::make_shared<aws::AWSError>(code, message, code + ": " + message);
  e->StatusCode = status;
  return e;
}

// STS: the caller's ARN by profile ("" is the default one); a profile with
// no entry fails as an absent profile does.
class FakeSTS : public aws::ISTSService {
 public:
  std::map<std::string, Result<std::string>> arns;
  std::vector<std::string> profiles;
  Result<std::string> GetUserARN(const std::string& profile) override {
    profiles.push_back(profile);
    if (auto a = arns.find(profile); a != arns.end()) return a->second;
    return Fail(AWSFailure("SharedConfigLoadError", "failed to get shared config profile, " + profile));
  }
};

// CloudFormation: records each stack asked for, answers with the stack ID or
// the error.
class FakeCloudFormation : public aws::ICloudFormationService {
 public:
  Result<std::string> stack = std::string("arn:aws:cloudformation:eu-west-1:123456789012:stack/OrgSetup/1");
  std::vector<nlohmann::json> calls;
  Result<std::string> CreateStack(model::Context&, const std::string& profile, const std::string& stackName,
                                  const std::string& templateURL, const std::string& roleARN,
                                  const std::string& externalID) override {
    calls.push_back({{"profile", profile},
                     {"stackName", stackName},
                     {"templateURL", templateURL},
                     {"roleARN", roleARN},
                     {"externalID", externalID}});
    return stack;
  }
};

// The browser: records the addresses opened, then runs onOpen (a test signs
// the user in there, as the page and the callback server would; the address
// is recorded first because a sign-in may end the run at once).
class FakeBrowser : public browser::IBrowser {
 public:
  std::function<void(const std::string&)> onOpen;
  Err fail;
  bool remote = false, opensHere = true;
  std::atomic<int> returned{0};
  Err OpenURL(const std::string& url) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      urls.push_back(url);
    }
    if (onOpen) onOpen(url);
    ++returned;
    return fail;
  }
  bool RemoteSession() const override { return remote; }
  bool OpensHere() const override { return opensHere; }
  std::vector<std::string> URLs() {
    std::lock_guard<std::mutex> lk(mu);
    return urls;
  }

 private:
  std::mutex mu;
  std::vector<std::string> urls;
};

// The callback server: listens at once, serves nothing.
class FakeCallbackServer : public api::IAPIServer {
 public:
  std::atomic<int> calls{0};
  Err result;
  Err ListenAndServe() override {
    ++calls;
    return result;
  }
};

// A clock that moves only by the pauses asked of it: each pause returns at
// once and moves the time on by its length, or by the next of `wakes` (a
// wait that ends early) while there are any.
class FakeClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  std::deque<std::chrono::milliseconds> wakes;
  void Attach(model::Context& ctx) {
    // As the real pause, it reports whether the context is still running.
    ctx.SetSleeper([this, &ctx](std::chrono::milliseconds d) { return Sleep(d) && !ctx.Done(); });
    ctx.SetClock([this] { return Now(); });
  }
  time_point Now() {
    std::lock_guard<std::mutex> lk(mu);
    return now;
  }
  std::vector<std::chrono::milliseconds> Pauses() {
    std::lock_guard<std::mutex> lk(mu);
    return pauses;
  }
  // The time passed since the start.
  std::chrono::milliseconds Elapsed() {
    std::lock_guard<std::mutex> lk(mu);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - time_point{});
  }

 private:
  bool Sleep(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lk(mu);
    pauses.push_back(d);
    std::chrono::milliseconds step = d;
    if (!wakes.empty()) {
      step = std::min(d, wakes.front());
      wakes.pop_front();
    }
    now += step;
    // A wait that polls in pauses gives the threads it waits for a turn.
    std::this_thread::yield();
    return true;
  }
  std::mutex mu;
  time_point now{};
  std::vector<std::chrono::milliseconds> pauses;
};

// A folder of its own for one test, removed with everything in it.
struct Folder {
  std::filesystem::path path;
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestro-handlers-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  void Write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories((path / name).parent_path());
    std::ofstream(path / name, std::ios::binary) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  nlohmann::json Manifest() const {
    std::ifstream in(path / "kestro.json");
    return nlohmann::json::parse(in);
  }
};

// HOME pointed at a folder of the test's own for as long as it lives, with
// the settings folder that the program's start-up makes before any command.
struct Home : Folder {
  std::string before;
  bool had = false;
  Home() {
    if (const char* h = std::getenv("HOME")) {
      had = true;
      before = h;
    }
    ::setenv("HOME", path.c_str(), 1);
    std::filesystem::create_directory(path / ".kestro");
  }
  ~Home() {
    if (had) {
      ::setenv("HOME", before.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::filesystem::path Settings() const { return path / ".kestro" / "environment.yaml"; }
  std::string Read() const {
    std::ifstream in(Settings());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Store(const std::string& yaml) const { std::ofstream(Settings()) << yaml; }
};

// Puts a new fake into the context's slot and returns it for the test to script.
template <class Fake, class Slot>
Fake* Install(std::unique_ptr<Slot>& slot) {
  auto fake = std::make_unique<Fake>();
  Fake* raw = fake.get();
  slot = std::move(fake);
  return raw;
}

// The time stamp of every log record of a harness's run.
inline constexpr const char* kLogTime = "2026-01-02T03:04:05Z";

// The command tree over the fakes: the token valid unless the test says
// otherwise, no telemetry, the settings store empty, the clock moved only by
// the pauses the handlers ask for.
struct Harness {
  std::istringstream in;
  std::ostringstream out, err;
  term::IO io;
  config::Configs conf;
  model::Channel loginChan;
  commands::command c;
  FakeAuth* auth;
  FakeBackend* backend;
  FakeArchiver* archiver;
  FakeRelease* release;
  FakeSTS* sts;
  FakeCloudFormation* cloudFormation;
  FakeBrowser* browser;
  FakeCallbackServer* server;
  FakeClock clock;

  // The log records of the run, one JSON object each.
  std::shared_ptr<std::vector<nlohmann::json>> records = std::make_shared<std::vector<nlohmann::json>>();
  std::shared_ptr<std::mutex> recordsMu = std::make_shared<std::mutex>();

  explicit Harness(const std::string& input = "") : in(input), io(in, out, err, false, false, false) {
    logger::SetSink([records = records, mu = recordsMu](const std::string& line) {
      std::lock_guard<std::mutex> lk(*mu);
      records->push_back(nlohmann::json::parse(line));
    });
    logger::SetClock([] { return std::string(kLogTime); });
    c.conf = &conf;
    c.io = &io;
    auth = Install<FakeAuth>(c.authService);
    backend = Install<FakeBackend>(c.backendAPI);
    archiver = Install<FakeArchiver>(c.archiverService);
    release = Install<FakeRelease>(c.release);
    sts = Install<FakeSTS>(c.awsSTSService);
    cloudFormation = Install<FakeCloudFormation>(c.awsCloudFormationService);
    browser = Install<FakeBrowser>(c.browser);
    server = Install<FakeCallbackServer>(c.apiServer);
    c.cfgManager = std::make_unique<config_manager::vCfg>();
    conf.LoginCommandConfig.RedirectUrl = "https://app.example/cli-sign-in";
    c.port = ":8989";
    c.loginChan = &loginChan;
    clock.Attach(c.ctx);
    c.SetUpRoot();
    c.Attach();
  }
  ~Harness() {
    // The sign-in flow's threads point at the context: let them finish.
    if (!Records("redirectUserToLoginPage").empty() && c.apiServer.get() == server && c.browser.get() == browser) {
      for (int i = 0; i < 500 && (server->calls == 0 || (browser->opensHere && browser->returned == 0)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    logger::SetSink(nullptr);
    logger::SetClock(nullptr);
  }
  // The browser's page signs the user in as the callback server would: the
  // token verifies from then on, the user ID is set, the login notification
  // is sent.
  void SignInOnOpen(const std::string& userID) {
    browser->onOpen = [this, userID](const std::string&) {
      conf.SetUserID(userID);
      auth->Set("");
      loginChan.TrySend();
    };
  }
  // The log records with this message (info) or action (error).
  std::vector<nlohmann::json> Records(const std::string& what) const {
    std::lock_guard<std::mutex> lk(*recordsMu);
    std::vector<nlohmann::json> found;
    for (const auto& r : *records) {
      if (r.value("message", "") == what || r.value("action", "") == what) found.push_back(r);
    }
    return found;
  }
  // The exit status the program would end with.
  int Run(const std::vector<std::string>& args) { return cli::Execute(c.rootCMD, args, io).status; }
  std::string Out() const { return out.str(); }
  std::string ErrText() const { return err.str(); }
};

}  // namespace kestro::testing
