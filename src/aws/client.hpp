// Our own small AWS request layer: the Query protocol (form-encoded POST
// with Action and Version), signed with Signature Version 4, answers read as
// XML, and AWS's error answers turned into typed errors whose texts read like
// those of the AWS SDKs.
#pragma once

#include <pugixml.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aws/credentials.hpp"
#include "model/errors.hpp"

namespace kestro::aws {

// An AWS failure with the code callers test: an AWS error code such as
// "AlreadyExistsException", or one of the client's own codes
// ("SharedConfigLoadError", "InvalidConfigError", "NoCredentialProviders",
// "MissingRegion", "CredentialProcessError", "AssumeRoleError",
// "RequestSendError", "DeserializationError").
class AWSError : public model::ErrorValue {
 public:
  AWSError(std::string code, std::string message, std::string text, model::Err cause = nullptr)
      : Code(std::move(code)), Message(std::move(message)), text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Error() const override { return text_; }
  model::Err Unwrap() const override { return cause_; }

  std::string Code;
  std::string Message;
  std::string RequestID;
  long StatusCode = 0;

 private:
  std::string text_;
  model::Err cause_;
};

// A failure of the client itself (configuration, credentials): the text is
// "<code>: <message>".
model::Err ClientError(const std::string& code, const std::string& message, model::Err cause = nullptr);

// The AWS error code of the first AWSError in the chain, or "".
std::string ErrorCode(const model::Err& e);

struct Service {
  const char* id;           // in error texts: "STS", "CloudFormation"
  const char* signingName;  // "sts", "cloudformation"
  const char* version;      // the Query API version
  const char* envSuffix;    // AWS_ENDPOINT_URL_<suffix>
  const char* endpointPrefix;
};
extern const Service kSTS;
extern const Service kCloudFormation;

// What a client needs: resolved region, credentials and the profile used.
struct Config {
  std::string Region;
  std::string Profile;
  Credentials Creds;
};

// AWS_ENDPOINT_URL_<SERVICE>, else AWS_ENDPOINT_URL, else the regional
// endpoint of the service.
std::string ResolveEndpoint(const Service& svc, const std::string& region);

using Params = std::vector<std::pair<std::string, std::string>>;

// The form body: Action, Version, then the parameters, each name and value
// encoded as RFC 3986 wants.
std::string FormBody(const std::string& action, const std::string& version, const Params& params);

// A successful answer of the Query protocol: the document, shared because a
// parsed document cannot be copied, and its <action>Result element.
struct QueryAnswer {
  std::shared_ptr<pugi::xml_document> doc;
  pugi::xml_node result;
};

class Client {
 public:
  Client(Config cfg, const Service& svc) : cfg_(std::move(cfg)), svc_(svc) {}

  // Sends one Query request: the answer and its <action>Result element.
  Result<QueryAnswer> Call(const std::string& action, const Params& params) const;

  const Config& config() const { return cfg_; }

 private:
  Config cfg_;
  const Service& svc_;
};

// What an AWS error answer says; requestID is empty when the body names none.
struct ErrorBody {
  std::string code, message, requestID;
};

// Reads an AWS error answer (Query protocol XML); nothing when the body is
// not one.
std::optional<ErrorBody> ParseErrorBody(const std::string& body);

// Reads a successful answer: the document must be <action>Response holding
// <action>Result. The error says what is wrong otherwise.
Result<QueryAnswer> ParseAnswerBody(const std::string& body, const std::string& action);

// The SDK-style text for an error answer.
std::string ResponseErrorText(const Service& svc, const std::string& op, long status, const std::string& requestID,
                              const std::string& code, const std::string& message);

}  // namespace kestro::aws
