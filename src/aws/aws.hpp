// The AWS identity and stack services used by cloud onboarding.
#pragma once

#include <memory>
#include <string>

#include "aws/client.hpp"
#include "model/context.hpp"
#include "model/errors.hpp"

namespace kestro::aws {

class ISTSService {
 public:
  virtual ~ISTSService() = default;
  virtual Result<std::string> GetUserARN(const std::string& profile) = 0;
};

class ICloudFormationService {
 public:
  virtual ~ICloudFormationService() = default;
  // The new stack's ID.
  virtual Result<std::string> CreateStack(model::Context& ctx, const std::string& profile, const std::string& stackName,
                                          const std::string& templateURL, const std::string& roleARN,
                                          const std::string& externalID) = 0;
};

// Finds the caller's identity with STS GetCallerIdentity.
class stsService : public ISTSService {
 public:
  // Errors are those of the AWS layer, unwrapped, so that callers can read
  // their code ("SharedConfigLoadError" for a profile that is absent or whose
  // files cannot be read, "InvalidConfigError" for one that is there but
  // cannot be used).
  Result<std::string> GetUserARN(const std::string& profile) override;
};

// Creates the onboarding stack with CloudFormation CreateStack.
class cf : public ICloudFormationService {
 public:
  Result<std::string> CreateStack(model::Context& ctx, const std::string& profile, const std::string& stackName,
                                  const std::string& templateURL, const std::string& roleARN,
                                  const std::string& externalID) override;

  // The two stack parameters and three capabilities of the onboarding stack,
  // in the order they are sent.
  static Params StackRequest(const std::string& stackName, const std::string& templateURL, const std::string& roleARN,
                             const std::string& externalID);

 private:
  Result<Config> getConfig(const std::string& profile);
  Result<std::unique_ptr<Client>> getClient(const std::string& profile);
};

}  // namespace kestro::aws
