// Request and response records of the platform API.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::backend_model {

// One file part of a multipart upload.
struct FileData {
  std::string FieldName;
  std::string FilePath;
  std::string ContentType;
};

// ---- requests -------------------------------------------------------------

struct PostPackageSearchRequest {
  std::string Query;  // "query"
  std::string Sort;   // "sort"
};

struct PostPackageRequest {
  std::vector<FileData> Files;  // file parts
  bool Private = false;         // form field "private" = "true" only when set
};

struct PostPackageInstallRequest {
  std::string Package;                              // "package"
  std::string Version;                              // "version"
  bool Force = false;                               // "force"
  std::string Env;                                  // "env", omitted when empty
  nlohmann::json Props = nlohmann::json::object();  // "props"
};

struct PostPackageGetRequest {
  std::string Package;
};

struct PostPackageStatusRequest {
  std::string Package;
};

struct GetPackageVersionsRequest {
  std::string Package;  // query "package", always present
};

struct PostEnvironmentRequest {
  bool Default = false;  // "default"
  std::string Name;      // "name"
};

struct PutEnvironmentRequest {
  std::string Slug;  // omitted when empty
  std::string Id;    // omitted when empty
};

struct DeleteEnvironmentRequest {
  std::string Slug;
  std::string Id;
};

struct GetEnvironmentsRequest {
  bool All = false;  // query "all" = "true" only when set
};

struct GetSetupPreflightRequest {
  std::string Vendor;    // query, only when not empty
  std::string Provider;  // query, only when not empty
};

struct PostCloudRequest {
  std::string RoleArnId;              // "roleArnId"
  std::string CloudFormationStackId;  // "cloudFormationStackId"
  std::string AccountId;              // "accountId"
  std::string AccountSlug;            // "accountSlug", omitted when empty
  std::string AccountName;            // "accountName", omitted when empty
  std::string Provider;               // "provider"
  std::string Environment;            // "environment", omitted when empty
};

struct GetCloudsRequest {
  bool All = false;
};

struct PostVendorSetupRequest {
  std::string Vendor;      // "vendor"
  PostCloudRequest Cloud;  // "cloud"
};

struct GetTaskStatusRequest {
  std::string Task;  // "taskId", in the path and the JSON body
};

struct PostApproveDeploymentRequest {
  std::string Deployment;  // in the path only
};

struct PostRescueExtractRequest {
  std::vector<FileData> Files;
};

// ---- responses ------------------------------------------------------------

struct Package {
  std::string Name, Version, Url, Created, VerifiedAt;  // verified_at
  int64_t Downloads = 0;
};
using PostPackageResponse = Package;

struct PostPackageSearchResponse {
  std::vector<Package> Packages;
  int64_t Results = 0;
  int64_t Total = 0;
};

struct PkgVersion {
  std::string Version;
  int64_t Downloads = 0;
  std::string Created;
};

struct GetPackageVersionsResponse {
  Package Info;  // "package_info"
  std::vector<PkgVersion> Versions;
};

struct PostPackageGetResponse {
  std::string Version;
  bool Downloaded = false;
};

struct PostPackageStatusResponse {
  std::string Version;
  bool InUse = false;  // "inUse"
  bool Downloaded = false;
};

struct PostPackageInstallResponse {
  std::string Plan;
  std::string AcknowledgeUrl;  // "acknowledgeUrl"
  bool Completed = false;
  bool ActionRequired = false;  // "actionRequired"
  std::string Task;
  std::string BlueprintDeployment;  // "blueprintDeployment"
  std::string ArtifactDeployment;   // "artifactDeployment"
  nlohmann::json Error;             // "error", any
};

using TaskStatus = std::string;  // "pending", "installing", "processing", "waiting_for_input", "completed", "failed"

struct Deployments {
  int64_t Total = 0;
  std::map<std::string, int64_t> States;
};

struct GetTaskStatusResponse {
  std::string Task;
  TaskStatus Status;
  backend_model::Deployments Deployments;
};

struct PostApproveDeploymentResponse {
  std::string Deployment, Parent, Type, Stage;
};

struct EnvironmentResponse {
  std::string Id, Name, Slug;
  bool IsDefault = false;  // "is_default"
  bool IsActive = false;   // "is_active"
  std::string Created;
  std::string CloudAccount;  // "cloud_account"
};
using PostEnvironmentResponse = EnvironmentResponse;
using PutEnvironmentResponse = EnvironmentResponse;
using DeleteEnvironmentResponse = EnvironmentResponse;
using GetEnvironmentsResponse = EnvironmentResponse;

struct CloudResponse {
  std::string Id, Name, Slug;
  bool IsActive = false;
  std::string Created;
  std::string CloudAccount;   // "cloud_account"
  std::string AssumeRoleArn;  // "assume_role_arn"
};
using PostCloudResponse = CloudResponse;
using GetCloudsResponse = CloudResponse;
using PostVendorSetupResponse = CloudResponse;

struct GetSetupPreflightResponse {
  std::string CloudProvider;  // "cloud_provider"
  std::string Arn;
  std::string TemplateUrl;  // "template_url"
  std::string ExternalId;   // "external_id"
  std::string Organization;
};

}  // namespace kestro::backend_model

// ---- JSON forms -----------------------------------------------------------
// Requests are written with their members in record order and the omission
// rules applied; responses are read leniently: unknown keys are ignored and
// missing or null keys leave the zero value, while a value of the wrong kind
// fails the whole answer.

namespace kestro::backend_model {

nlohmann::ordered_json ToJSON(const PostPackageSearchRequest& r);
nlohmann::ordered_json ToJSON(const PostPackageInstallRequest& r);
nlohmann::ordered_json ToJSON(const PostPackageGetRequest& r);
nlohmann::ordered_json ToJSON(const PostPackageStatusRequest& r);
nlohmann::ordered_json ToJSON(const PostEnvironmentRequest& r);
nlohmann::ordered_json ToJSON(const PutEnvironmentRequest& r);
nlohmann::ordered_json ToJSON(const DeleteEnvironmentRequest& r);
nlohmann::ordered_json ToJSON(const PostCloudRequest& r);
nlohmann::ordered_json ToJSON(const PostVendorSetupRequest& r);
nlohmann::ordered_json ToJSON(const GetTaskStatusRequest& r);

// The compact JSON text of an encoded request. Invalid UTF-8 in a text is
// replaced by U+FFFD rather than failing.
std::string Marshal(const nlohmann::ordered_json& j);

// Response records in their JSON form (what the log shows, and the records of the --json
// documents: their keys are the documented output of those commands).
nlohmann::json ToJSON(const Package& r);
nlohmann::json ToJSON(const PostPackageSearchResponse& r);
nlohmann::json ToJSON(const PkgVersion& r);
nlohmann::json ToJSON(const GetPackageVersionsResponse& r);
nlohmann::json ToJSON(const PostPackageGetResponse& r);
nlohmann::json ToJSON(const PostPackageStatusResponse& r);
nlohmann::json ToJSON(const PostPackageInstallResponse& r);
nlohmann::json ToJSON(const Deployments& r);
nlohmann::json ToJSON(const GetTaskStatusResponse& r);
nlohmann::json ToJSON(const PostApproveDeploymentResponse& r);
nlohmann::json ToJSON(const EnvironmentResponse& r);
nlohmann::json ToJSON(const CloudResponse& r);
nlohmann::json ToJSON(const GetSetupPreflightResponse& r);
template <typename T>
nlohmann::json ToJSON(const std::vector<T>& list) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& r : list) a.push_back(ToJSON(r));
  return a;
}

// Decodes an answer body, straight into the record as it is parsed (no
// document tree is built of it). The returned text is empty on success and
// otherwise names the decoder's complaint; `out` is changed only on success.
// A record answer must be a JSON object; a list answer a JSON array (null
// reads as an empty list).
std::string Decode(std::string_view body, Package& out);
std::string Decode(std::string_view body, PostPackageSearchResponse& out);
std::string Decode(std::string_view body, GetPackageVersionsResponse& out);
std::string Decode(std::string_view body, PostPackageGetResponse& out);
std::string Decode(std::string_view body, PostPackageStatusResponse& out);
std::string Decode(std::string_view body, PostPackageInstallResponse& out);
std::string Decode(std::string_view body, GetTaskStatusResponse& out);
std::string Decode(std::string_view body, PostApproveDeploymentResponse& out);
std::string Decode(std::string_view body, EnvironmentResponse& out);
std::string Decode(std::string_view body, CloudResponse& out);
std::string Decode(std::string_view body, GetSetupPreflightResponse& out);
std::string Decode(std::string_view body, std::vector<EnvironmentResponse>& out);
std::string Decode(std::string_view body, std::vector<CloudResponse>& out);

// Appends a decoded answer's JSON text, the same as its ToJSON form dumped
// (members sorted by name), without building that document: for the log,
// which records whole answers. flush, when given, is handed the text now
// and then as it grows, and takes it (leaves it empty or as it likes).
using TextFlush = std::function<void(std::string& text)>;
void AppendJSONText(std::string& out, const Package& r, const TextFlush& flush = nullptr);
void AppendJSONText(std::string& out, const PostPackageSearchResponse& r, const TextFlush& flush = nullptr);
void AppendJSONText(std::string& out, const GetPackageVersionsResponse& r, const TextFlush& flush = nullptr);
void AppendJSONText(std::string& out, const PostPackageGetResponse& r, const TextFlush& flush = nullptr);
void AppendJSONText(std::string& out, const PostPackageStatusResponse& r, const TextFlush& flush = nullptr);
void AppendJSONText(std::string& out, const PostPackageInstallResponse& r, const TextFlush& flush = nullptr);
void AppendJSONText(std::string& out, const GetTaskStatusResponse& r, const TextFlush& flush = nullptr);
void AppendJSONText(std::string& out, const PostApproveDeploymentResponse& r, const TextFlush& flush = nullptr);
void AppendJSONText(std::string& out, const EnvironmentResponse& r, const TextFlush& flush = nullptr);
void AppendJSONText(std::string& out, const CloudResponse& r, const TextFlush& flush = nullptr);
void AppendJSONText(std::string& out, const GetSetupPreflightResponse& r, const TextFlush& flush = nullptr);
void AppendJSONText(std::string& out, const std::vector<EnvironmentResponse>& r, const TextFlush& flush = nullptr);
void AppendJSONText(std::string& out, const std::vector<CloudResponse>& r, const TextFlush& flush = nullptr);

// Parses a JSON text; on failure returns a short description of the fault
// ("unexpected end of JSON input", "invalid character '<' looking for
// beginning of value", …).
std::string ParseJSON(std::string_view body, nlohmann::json& out);

}  // namespace kestro::backend_model
