// The AWS identity and stack services used by cloud onboarding.
#pragma once

#include <string>

#include "model/context.hpp"
#include "model/errors.hpp"

namespace kestro::aws {

class ISTSService {
 public:
  virtual ~ISTSService() = default;
  virtual Err GetUserARN(const std::string& profile, std::string& arn) = 0;
};

class ICloudFormationService {
 public:
  virtual ~ICloudFormationService() = default;
  virtual Err CreateStack(model::Context& ctx, const std::string& profile, const std::string& stackName,
                          const std::string& templateURL, const std::string& roleARN, const std::string& externalID,
                          std::string& stackID) = 0;
};

}  // namespace kestro::aws
