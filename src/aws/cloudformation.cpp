#include "aws/aws.hpp"
#include "aws/config.hpp"

namespace kestro::aws {

Params cf::StackRequest(const std::string& stackName, const std::string& templateURL, const std::string& roleARN,
                        const std::string& externalID) {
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

Err cf::getConfig(const std::string& profile, Config& out) {
  if (Err e = LoadDefaultConfig(profile, out)) return model::Wrapf(e, "failed to get config, err: {}", e);
  return nullptr;
}

Err cf::getClient(const std::string& profile, std::unique_ptr<Client>& out) {
  Config cfg;
  if (Err e = getConfig(profile, cfg)) return e;
  out = std::make_unique<Client>(std::move(cfg), kCloudFormation);
  return nullptr;
}

Err cf::CreateStack(model::Context& ctx, const std::string& profile, const std::string& stackName,
                    const std::string& templateURL, const std::string& roleARN, const std::string& externalID,
                    std::string& stackID) {
  stackID.clear();
  Params params = StackRequest(stackName, templateURL, roleARN, externalID);
  std::unique_ptr<Client> client;
  if (Err e = getClient(profile, client)) return model::Wrapf(e, "create cloudformation client: {}", e);
  if (ctx.Done()) return model::New("create stack: context canceled");
  pugi::xml_document doc;
  pugi::xml_node result;
  if (Err e = client->Call("CreateStack", params, doc, result)) return model::Wrapf(e, "create stack: {}", e);
  stackID = result.child_value("StackId");
  if (stackID.empty()) {
    // Without the ID the pending registration could not be stored.
    Err e = std::make_shared<AWSError>("DeserializationError", "the answer holds no StackId",
                                       "operation error CloudFormation: CreateStack, deserialization failed, the "
                                       "answer holds no StackId");
    return model::Wrapf(e, "create stack: {}", e);
  }
  return nullptr;
}

}  // namespace kestro::aws
