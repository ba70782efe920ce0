/*
 * Creates the onboarding stack with the credentials of a given profile. CreateStack builds the
 * parameters, getClient loads the configuration through getConfig and ties it to CloudFormation,
 * and a single request follows. Each wrapping adds a prefix to the text and keeps the cause, so
 * the AWS code stays readable further up.
 */
#include "aws/aws.hpp"
#include "aws/config.hpp"

namespace kestro::aws {

Params cf::StackRequest(const std::string& stackName, const std::string& templateURL, const std::string& roleARN,
                        const std::string& externalID) {
  // List members are numbered from 1, and a parameter's key and value belong together by sharing a
  // number. The two keys must match the parameter names in the template.
  return {
      {"StackName", stackName},
      {"TemplateURL", templateURL},
      {"Parameters.member.1.ParameterKey", "VelakestroRoleARN"},
      {"Parameters.member.1.ParameterValue", roleARN},
      {"Parameters.member.2.ParameterKey", "ExternalId"},
      {"Parameters.member.2.ParameterValue", externalID},
      {"Capabilities.member.1", "CAPABILITY_IAM"},
      {"Capabilities.member.2", "CAPABILITY_NAMED_IAM"},
      {"Capabilities.member.3", "CAPABILITY_AUTO_EXPAND"},
  };
}

Result<Config> cf::getConfig(const std::string& profile) {
  auto cfg = LoadDefaultConfig(profile);
  if (!cfg) return Fail(model::Wrapf(cfg.error(), "failed to get config, err: {}", cfg.error()));
  return cfg;
}

Result<std::unique_ptr<Client>> cf::getClient(const std::string& profile) {
  auto cfg = getConfig(profile);
  if (!cfg) return Fail(cfg.error());
  return std::make_unique<Client>(std::move(*cfg), kCloudFormation);
}

Result<std::string> cf::CreateStack(model::Context& ctx, const std::string& profile, const std::string& stackName,
                                    const std::string& templateURL, const std::string& roleARN,
                                    const std::string& externalID) {
  Params params = StackRequest(stackName, templateURL, roleARN, externalID);
  auto client = getClient(profile);
  if (!client) return Fail(model::Wrapf(client.error(), "create cloudformation client: {}", client.error()));
  // Loading the profile may have run a command or assumed a role, so cancellation is looked at
  // once more before anything is created. Call takes no context, so a request under way is not
  // interrupted.
  if (ctx.Done()) return Fail(model::New("create stack: context canceled"));
  auto answer = (*client)->Call("CreateStack", params);
  if (!answer) return Fail(model::Wrapf(answer.error(), "create stack: {}", answer.error()));
  std::string stackID = answer->result.child_value("StackId");
  if (stackID.empty()) {
    // Without the ID the pending registration could not be stored.
    Err e = std::make_shared<AWSError>("DeserializationError", "the answer holds no StackId",
                                       "operation error CloudFormation: CreateStack, deserialization failed, the "
                                       "answer holds no StackId");
    return Fail(model::Wrapf(e, "create stack: {}", e));
  }
  return stackID;
}

}  // namespace kestro::aws
