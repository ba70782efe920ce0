// Verification of the stored sign-in token.
#pragma once

#include "config/configs.hpp"
#include "model/errors.hpp"

namespace kestro::auth {

class IAuthService {
 public:
  virtual ~IAuthService() = default;
  // No error when the stored token is present and verifies now.
  virtual Err Validate(const config::Configs& configs) = 0;
};

}  // namespace kestro::auth
