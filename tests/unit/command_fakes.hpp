// Fakes of the services a command handler calls, and a harness that builds
// the whole command tree over them and runs it in-process, with the user's
// input and output as strings: for what handlers print, ask and send, where
// no real process, terminal or server is needed.
#pragma once

#include <fstream>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "commands/service.hpp"
#include "config_manager/config_manager.hpp"
#include "logger/logger.hpp"
#include "model/backend_model.hpp"

namespace kestro::testing {

namespace bm = backend_model;

// Answers Validate from a script the test controls.
class FakeAuth : public auth::IAuthService {
 public:
  std::mutex mu;
  std::string answer;  // empty = valid
  std::atomic<int> calls{0};
  Err Validate(const config::Configs&) override {
    ++calls;
    std::lock_guard<std::mutex> lk(mu);
    if (answer.empty()) return nullptr;
    return model::New(answer);
  }
  void Set(const std::string& a) {
    std::lock_guard<std::mutex> lk(mu);
    answer = a;
  }
};

// The platform's client, scripted by method name: an answer body, decoded
// as the real client decodes the platform's, or an error. Every call is
// recorded with the request's fields as the client would send them (the
// real encoder's body where the request has one).
class FakeBackend : public backend::IBackendService {
 public:
  std::map<std::string, std::string> bodies;
  std::map<std::string, Err> errors;
  std::vector<std::pair<std::string, nlohmann::json>> calls;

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
  Result<bm::GetSetupPreflightResponse> GetSetupPreflight(const bm::GetSetupPreflightRequest&) override {
    return Answer<bm::GetSetupPreflightResponse>("GetSetupPreflight", nullptr);
  }
  Result<bm::GetTaskStatusResponse> GetTaskStatus(const bm::GetTaskStatusRequest&) override {
    return Answer<bm::GetTaskStatusResponse>("GetTaskStatus", nullptr);
  }
  Result<bm::PostApproveDeploymentResponse> PostApproveDeployment(const bm::PostApproveDeploymentRequest&) override {
    return Answer<bm::PostApproveDeploymentResponse>("PostApproveDeployment", nullptr);
  }
  Result<bm::PostCloudResponse> PostCloud(const bm::PostCloudRequest& r) override {
    return Answer<bm::PostCloudResponse>("PostCloud", nlohmann::json(bm::ToJSON(r)));
  }
  Result<bm::PostEnvironmentResponse> PostEnvironment(const bm::PostEnvironmentRequest& r) override {
    return Answer<bm::PostEnvironmentResponse>("PostEnvironment", nlohmann::json(bm::ToJSON(r)));
  }
  Result<bm::PostPackageResponse> PostPackage(const bm::PostPackageRequest&) override {
    return Answer<bm::PostPackageResponse>("PostPackage", nullptr);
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
  Result<std::uint64_t> PostRescueExtract(const bm::PostRescueExtractRequest&, const std::string& answerFile) override {
    calls.emplace_back("PostRescueExtract", nullptr);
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
    if (auto e = errors.find(method); e != errors.end()) return Fail(e->second);
    auto b = bodies.find(method);
    if (b == bodies.end()) return Fail(model::Errorf("{}: no answer scripted", method));
    T out{};
    if constexpr (requires { bm::Decode(std::string_view(), out); }) {
      std::string why = bm::Decode(b->second, out);
      if (!why.empty()) return Fail(model::New(why));
      return out;
    } else {
      return Fail(model::Errorf("{}: the fake cannot decode this answer", method));
    }
  }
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
// otherwise, no telemetry, the settings store empty.
struct Harness {
  std::istringstream in;
  std::ostringstream out, err;
  term::IO io;
  config::Configs conf;
  commands::command c;
  FakeAuth* auth;
  FakeBackend* backend;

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
    c.cfgManager = std::make_unique<config_manager::vCfg>();
    c.SetUpRoot();
    c.Attach();
  }
  ~Harness() {
    logger::SetSink(nullptr);
    logger::SetClock(nullptr);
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
