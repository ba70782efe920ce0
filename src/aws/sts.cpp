#include "aws/aws.hpp"
#include "aws/config.hpp"

namespace kestro::aws {

Err stsService::GetUserARN(const std::string& profile, std::string& arn) {
  arn.clear();
  Config cfg;
  if (Err e = LoadDefaultConfig(profile, cfg)) return e;
  Client client(cfg, kSTS);
  pugi::xml_document doc;
  pugi::xml_node result;
  if (Err e = client.Call("GetCallerIdentity", {}, doc, result)) return e;
  arn = result.child_value("Arn");
  if (arn.empty()) {
    return std::make_shared<AWSError>("DeserializationError", "the answer holds no Arn",
                                      "operation error STS: GetCallerIdentity, deserialization failed, the answer "
                                      "holds no Arn");
  }
  return nullptr;
}

}  // namespace kestro::aws
