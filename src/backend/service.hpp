// The platform API client over libcurl: URL building, the fixed headers, the
// five-minute limits, the error model, and the seventeen operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include "logger/source_location.hpp"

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
// smaller. A longer answer fails instead of filling the memory.
inline constexpr size_t kMaxAnswer = 16u << 20;
// The largest refactored archive of `bprint prepare`, which goes to a file as
// it arrives: a longer one fails instead of filling the disk.
inline constexpr std::uint64_t kMaxArchiveAnswer = 256u << 20;

class service : public IBackendService {
 public:
  // authToken is the stored token as read at start-up. cfgManager, when
  // given, is the shared settings store: a sign-in during the run writes a
  // new token there, and every request carries the token stored at that
  // moment.
  service(config::Configs* cfg, std::string authToken, config_manager::IConfigManager* cfgManager = nullptr);

  Result<bm::DeleteEnvironmentResponse> DeleteEnvironment(const bm::DeleteEnvironmentRequest& req) override;
  Result<std::vector<bm::GetCloudsResponse>> GetClouds(const bm::GetCloudsRequest& req) override;
  Result<std::vector<bm::GetEnvironmentsResponse>> GetEnvironments(const bm::GetEnvironmentsRequest& req) override;
  Result<bm::GetPackageVersionsResponse> GetPackageVersions(const bm::GetPackageVersionsRequest& req) override;
  Result<bm::GetSetupPreflightResponse> GetSetupPreflight(const bm::GetSetupPreflightRequest& req) override;
  Result<bm::GetTaskStatusResponse> GetTaskStatus(const bm::GetTaskStatusRequest& req) override;
  Result<bm::PostApproveDeploymentResponse> PostApproveDeployment(const bm::PostApproveDeploymentRequest& req) override;
  Result<bm::PostCloudResponse> PostCloud(const bm::PostCloudRequest& req) override;
  Result<bm::PostEnvironmentResponse> PostEnvironment(const bm::PostEnvironmentRequest& req) override;
  Result<bm::PostPackageResponse> PostPackage(const bm::PostPackageRequest& req) override;
  Result<bm::PostPackageGetResponse> PostPackageGet(const bm::PostPackageGetRequest& req) override;
  Result<bm::PostPackageInstallResponse> PostPackageInstall(const bm::PostPackageInstallRequest& req) override;
  Result<bm::PostPackageSearchResponse> PostPackageSearch(const bm::PostPackageSearchRequest& req) override;
  Result<bm::PostPackageStatusResponse> PostPackageStatus(const bm::PostPackageStatusRequest& req) override;
  Result<std::uint64_t> PostRescueExtract(const bm::PostRescueExtractRequest& req,
                                          const std::string& answerFile) override;
  Result<bm::PostVendorSetupResponse> PostVendorSetup(const bm::PostVendorSetupRequest& req) override;
  Result<bm::PutEnvironmentResponse> PutEnvironment(const bm::PutEnvironmentRequest& req) override;
  // Only while someone is signed in: without a token the gate refuses, and
  // the platform need not hear of the run at all.
  void Preconnect() override;

  // ---- the transport (public so that its rules can be tested directly) ----

  // The absolute URL: the base address, "/api/v1" and path joined and
  // cleaned segment by segment, the query merged into the base's own and
  // form-encoded with the keys in ascending order.
  Result<std::string> buildURL(const std::string& path, const Query& query) const;
  // A request with Content-Type, User-Agent and Authorization set.
  Result<http::Request> createRequest(const std::string& method, const std::string& url, std::string body,
                                      const std::string& contentType);
  // Sends, reads the whole answer and turns a status of 400 or more into a
  // BackStatusError. The answer's body.
  Result<std::string> doRequest(const http::Request& req);
  Result<std::string> makeRequest(const std::string& method, const std::string& path, const std::string& body,
                                  const Query& query);
  // File parts in list order, streamed from disk, then the plain fields.
  Result<std::string> makeFormDataRequest(const std::string& method, const std::string& path,
                                          const std::vector<bm::FileData>& files, const FormFields& fields,
                                          const Query& query);
  // The same request, its answer written to answerFile (at most maxAnswer
  // bytes) as it arrives instead of kept: the answer's length. The error
  // answer of a status of 400 or more is read back from the file and turned
  // into a BackStatusError as doRequest does; a failure to write the file is
  // an AnswerNotSavedError.
  Result<std::uint64_t> makeFormDataDownload(const std::string& method, const std::string& path,
                                             const std::vector<bm::FileData>& files, const std::string& answerFile,
                                             std::uint64_t maxAnswer);

  // The Authorization value for the next request: KESTRO_TOKEN when set,
  // else the token stored now, or the start-up token when the settings
  // cannot be read.
  std::string currentToken();
  // What a 401 or 403 answer adds to its error: the sign-in was refused, and
  // how to mend it. Empty for any other status.
  std::string SignInRefusedHint(long status) const;

  // Shortens the limits of every exchange (tests use a silent server).
  void SetTimeout(std::chrono::milliseconds limit) { timeout_ = limit; }

 private:
  template <typename Resp>
  Result<Resp> jsonOperation(const std::string& op, const char* method, const std::string& path,
                             const nlohmann::ordered_json* body, const Query& query,
                             logger::SourceLocation loc = logger::SourceLocation::current());
  Result<http::Request> formDataRequest(const std::string& method, const std::string& path,
                                        const std::vector<bm::FileData>& files, const FormFields& fields,
                                        const Query& query);
  // The log record of a request about to be sent.
  void logRequest(const http::Request& req);
  // A failed exchange, logged as doRequest logs it.
  Err transportFailure(Err e);
  // The error of an answer of status 400 or more to req.
  Err statusError(const http::Request& req, long status, const std::string& contentType, const std::string& body);

  template <typename Resp>
  // Takes the answer over: it is let go of once decoded, before the log
  // records the decoded record (a large answer would otherwise be held
  // twice over).
  Result<Resp> decodeAnswer(const std::string& op, std::string answer, logger::SourceLocation loc);

  config::Configs* cfg;
  std::string authToken;
  config_manager::IConfigManager* cfgManager_;
  std::chrono::milliseconds timeout_ = kRequestTimeout;
};

}  // namespace kestro::backend
