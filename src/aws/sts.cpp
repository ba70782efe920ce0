/*
 * Asks STS GetCallerIdentity under the given profile and returns the answer's Arn. A failed
 * configuration load or call passes its error on, while an absent or empty Arn becomes a
 * DeserializationError, so success means a non-empty text.
 */
#include "aws/aws.hpp"
#include "aws/config.hpp"

namespace kestro::aws {

Result<std::string> stsService::GetUserARN(const std::string& profile) {
  auto cfg = LoadDefaultConfig(profile);
  if (!cfg) return Fail(cfg.error());
  Client client(*cfg, kSTS);
  auto answer = client.Call("GetCallerIdentity", {});
  if (!answer) return Fail(answer.error());
  std::string arn = answer->result.child_value("Arn");
  if (arn.empty()) {
    return Fail(std::make_shared<AWSError>("DeserializationError", "the answer holds no Arn",
                                           "operation error STS: GetCallerIdentity, deserialization failed, the "
                                           "answer holds no Arn"));
  }
  return arn;
}

}  // namespace kestro::aws
