// The platform API client over libcurl: URL building, the fixed headers, the
// five-minute limits, the error model, and the seventeen operations.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include "logger/source_location.hpp"
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "config/configs.hpp"
#include "config_manager/config_manager.hpp"
#include "http/http.hpp"
#include "model/errors.hpp"

namespace kestro::backend {

using Query = std::map<std::string, std::string>;
using FormFields = std::map<std::string, std::string>;

// Connection set-up, TLS handshake and the whole exchange each get this long.
inline constexpr std::chrono::milliseconds kRequestTimeout{std::chrono::seconds(300)};
// The largest answer kept in memory: the platform's JSON answers are far
// smaller, the refactored archive of `bprint prepare` may be larger. A longer
// answer fails instead of filling the memory.
inline constexpr size_t kMaxAnswer = 16u << 20;
inline constexpr size_t kMaxArchiveAnswer = 256u << 20;

class service : public IBackendService {
 public:
  // authToken is the stored token as read at start-up. cfgManager, when
  // given, is the shared settings store: a sign-in during the run writes a
  // new token there, and every request carries the token stored at that
  // moment.
  service(config::Configs* cfg, std::string authToken, config_manager::IConfigManager* cfgManager = nullptr);

  Err DeleteEnvironment(const bm::DeleteEnvironmentRequest& req, bm::DeleteEnvironmentResponse& out) override;
  Err GetClouds(const bm::GetCloudsRequest& req, std::vector<bm::GetCloudsResponse>& out) override;
  Err GetEnvironments(const bm::GetEnvironmentsRequest& req, std::vector<bm::GetEnvironmentsResponse>& out) override;
  Err GetPackageVersions(const bm::GetPackageVersionsRequest& req, bm::GetPackageVersionsResponse& out) override;
  Err GetSetupPreflight(const bm::GetSetupPreflightRequest& req, bm::GetSetupPreflightResponse& out) override;
  Err GetTaskStatus(const bm::GetTaskStatusRequest& req, bm::GetTaskStatusResponse& out) override;
  Err PostApproveDeployment(const bm::PostApproveDeploymentRequest& req,
                            bm::PostApproveDeploymentResponse& out) override;
  Err PostCloud(const bm::PostCloudRequest& req, bm::PostCloudResponse& out) override;
  Err PostEnvironment(const bm::PostEnvironmentRequest& req, bm::PostEnvironmentResponse& out) override;
  Err PostPackage(const bm::PostPackageRequest& req, bm::PostPackageResponse& out) override;
  Err PostPackageGet(const bm::PostPackageGetRequest& req, bm::PostPackageGetResponse& out) override;
  Err PostPackageInstall(const bm::PostPackageInstallRequest& req, bm::PostPackageInstallResponse& out) override;
  Err PostPackageSearch(const bm::PostPackageSearchRequest& req, bm::PostPackageSearchResponse& out) override;
  Err PostPackageStatus(const bm::PostPackageStatusRequest& req, bm::PostPackageStatusResponse& out) override;
  Err PostRescueExtract(const bm::PostRescueExtractRequest& req, std::string& bytes) override;
  Err PostVendorSetup(const bm::PostVendorSetupRequest& req, bm::PostVendorSetupResponse& out) override;
  Err PutEnvironment(const bm::PutEnvironmentRequest& req, bm::PutEnvironmentResponse& out) override;

  // ---- the transport (public so that its rules can be tested directly) ----

  // The absolute URL: the base address, "/api/v1" and path joined and
  // cleaned segment by segment, the query merged into the base's own and
  // form-encoded with the keys in ascending order.
  Err buildURL(const std::string& path, const Query& query, std::string& out) const;
  // A request with Content-Type, User-Agent and Authorization set.
  Err createRequest(const std::string& method, const std::string& url, std::string body,
                    const std::string& contentType, http::Request& out);
  // Sends, reads the whole answer and turns a status of 400 or more into a
  // BackStatusError.
  Err doRequest(const http::Request& req, std::string& out);
  Err makeRequest(const std::string& method, const std::string& path, const std::string& body, const Query& query,
                  std::string& out);
  // File parts in list order, streamed from disk, then the plain fields.
  Err makeFormDataRequest(const std::string& method, const std::string& path, const std::vector<bm::FileData>& files,
                          const FormFields& fields, const Query& query, std::string& out,
                          size_t maxAnswer = kMaxAnswer);

  // The Authorization value for the next request: the token stored now, or
  // the start-up token when the settings cannot be read.
  std::string currentToken();

  // Shortens the limits of every exchange (tests use a silent server).
  void SetTimeout(std::chrono::milliseconds limit) { timeout_ = limit; }

 private:
  template <typename Resp>
  Err jsonOperation(const std::string& op, const char* method, const std::string& path,
                    const nlohmann::ordered_json* body, const Query& query, Resp& out,
                    logger::SourceLocation loc = logger::SourceLocation::current());
  template <typename Resp>
  Err decodeAnswer(const std::string& op, const std::string& answer, Resp& out, logger::SourceLocation loc);

  config::Configs* cfg;
  std::string authToken;
  config_manager::IConfigManager* cfgManager_;
  std::chrono::milliseconds timeout_ = kRequestTimeout;
};

}  // namespace kestro::backend
