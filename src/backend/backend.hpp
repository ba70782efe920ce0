// The platform API client: seventeen operations, each one HTTP exchange
// under /api/v1.
#pragma once

#include <string>
#include <vector>

#include "model/backend_model.hpp"
#include "model/errors.hpp"

namespace kestro::backend {

namespace bm = backend_model;

// Returned when a successful answer does not decode into its record.
Err InvalidServerResponse();

// Decodes the platform's error answer; empty text on success, otherwise
// the decoding failure.
std::string DecodeStatusError(const std::string& body, model::BackStatusError& out);

class IBackendService {
 public:
  virtual ~IBackendService() = default;

  virtual Err DeleteEnvironment(const bm::DeleteEnvironmentRequest& req, bm::DeleteEnvironmentResponse& out) = 0;
  virtual Err GetClouds(const bm::GetCloudsRequest& req, std::vector<bm::GetCloudsResponse>& out) = 0;
  virtual Err GetEnvironments(const bm::GetEnvironmentsRequest& req, std::vector<bm::GetEnvironmentsResponse>& out) = 0;
  virtual Err GetPackageVersions(const bm::GetPackageVersionsRequest& req, bm::GetPackageVersionsResponse& out) = 0;
  virtual Err GetSetupPreflight(const bm::GetSetupPreflightRequest& req, bm::GetSetupPreflightResponse& out) = 0;
  virtual Err GetTaskStatus(const bm::GetTaskStatusRequest& req, bm::GetTaskStatusResponse& out) = 0;
  virtual Err PostApproveDeployment(const bm::PostApproveDeploymentRequest& req,
                                    bm::PostApproveDeploymentResponse& out) = 0;
  virtual Err PostCloud(const bm::PostCloudRequest& req, bm::PostCloudResponse& out) = 0;
  virtual Err PostEnvironment(const bm::PostEnvironmentRequest& req, bm::PostEnvironmentResponse& out) = 0;
  virtual Err PostPackage(const bm::PostPackageRequest& req, bm::PostPackageResponse& out) = 0;
  virtual Err PostPackageGet(const bm::PostPackageGetRequest& req, bm::PostPackageGetResponse& out) = 0;
  virtual Err PostPackageInstall(const bm::PostPackageInstallRequest& req, bm::PostPackageInstallResponse& out) = 0;
  virtual Err PostPackageSearch(const bm::PostPackageSearchRequest& req, bm::PostPackageSearchResponse& out) = 0;
  virtual Err PostPackageStatus(const bm::PostPackageStatusRequest& req, bm::PostPackageStatusResponse& out) = 0;
  virtual Err PostRescueExtract(const bm::PostRescueExtractRequest& req, std::string& bytes) = 0;
  virtual Err PostVendorSetup(const bm::PostVendorSetupRequest& req, bm::PostVendorSetupResponse& out) = 0;
  virtual Err PutEnvironment(const bm::PutEnvironmentRequest& req, bm::PutEnvironmentResponse& out) = 0;
};

}  // namespace kestro::backend
