// The platform API client: seventeen operations, each one HTTP exchange
// under /api/v1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/backend_model.hpp"
#include "model/errors.hpp"

namespace kestro::backend {

namespace bm = backend_model;

// Returned when a successful answer does not decode into its record.
Err InvalidServerResponse();

// Decodes the platform's error answer; the error says why it does not decode.
Result<model::BackStatusError> DecodeStatusError(const std::string& body);

// The platform did answer, with a status of 400 or more: the cause is its
// BackStatusError, or the failure to read a body that is no error record.
// The text is the cause's, with what to do about a refused sign-in.
class ErrorAnswer : public model::WrappedError {
 public:
  ErrorAnswer(std::string text, Err cause, long status)
      : WrappedError(std::move(text), std::move(cause)), Status(status) {}
  long Status;
};

// Whether the error is an answer of the platform (it was reached and said
// no) rather than a request that never got one.
bool Answered(const Err& e);

// An answer that arrived but could not be written to the caller's file (a
// full disk). Its text is its cause's.
class AnswerNotSavedError : public model::WrappedError {
 public:
  using WrappedError::WrappedError;
};

class IBackendService {
 public:
  // Virtual, so that deleting an implementation through an IBackendService pointer also runs the
  // derived destructor.
  virtual ~IBackendService() = default;

  virtual Result<bm::DeleteEnvironmentResponse> DeleteEnvironment(const bm::DeleteEnvironmentRequest& req) = 0;
  virtual Result<std::vector<bm::GetCloudsResponse>> GetClouds(const bm::GetCloudsRequest& req) = 0;
  virtual Result<std::vector<bm::GetEnvironmentsResponse>> GetEnvironments(const bm::GetEnvironmentsRequest& req) = 0;
  virtual Result<bm::GetPackageVersionsResponse> GetPackageVersions(const bm::GetPackageVersionsRequest& req) = 0;
  virtual Result<bm::GetSetupPreflightResponse> GetSetupPreflight(const bm::GetSetupPreflightRequest& req) = 0;
  virtual Result<bm::GetTaskStatusResponse> GetTaskStatus(const bm::GetTaskStatusRequest& req) = 0;
  virtual Result<bm::PostApproveDeploymentResponse> PostApproveDeployment(
      const bm::PostApproveDeploymentRequest& req) = 0;
  virtual Result<bm::PostCloudResponse> PostCloud(const bm::PostCloudRequest& req) = 0;
  virtual Result<bm::PostEnvironmentResponse> PostEnvironment(const bm::PostEnvironmentRequest& req) = 0;
  virtual Result<bm::PostPackageResponse> PostPackage(const bm::PostPackageRequest& req) = 0;
  virtual Result<bm::PostPackageGetResponse> PostPackageGet(const bm::PostPackageGetRequest& req) = 0;
  virtual Result<bm::PostPackageInstallResponse> PostPackageInstall(const bm::PostPackageInstallRequest& req) = 0;
  virtual Result<bm::PostPackageSearchResponse> PostPackageSearch(const bm::PostPackageSearchRequest& req) = 0;
  virtual Result<bm::PostPackageStatusResponse> PostPackageStatus(const bm::PostPackageStatusRequest& req) = 0;
  // The answer, an archive that may be large, is written to answerFile (a
  // file the caller created) as it arrives, never held: its length.
  virtual Result<std::uint64_t> PostRescueExtract(const bm::PostRescueExtractRequest& req,
                                                  const std::string& answerFile) = 0;
  virtual Result<bm::PostVendorSetupResponse> PostVendorSetup(const bm::PostVendorSetupRequest& req) = 0;
  virtual Result<bm::PutEnvironmentResponse> PutEnvironment(const bm::PutEnvironmentRequest& req) = 0;

  // Starts opening the connection to the platform in the background, so
  // that it is open when the command's first request goes out (the sign-in
  // is checked meanwhile); nothing is sent.
  virtual void Preconnect() {}
};

}  // namespace kestro::backend
