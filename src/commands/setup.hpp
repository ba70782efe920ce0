// The cloud set-up command's pure helpers, shared with its tests.
#pragma once

#include <string>

#include "model/errors.hpp"

namespace kestro::commands {

// The account ID of an ARN (its fifth colon-separated field), or "".
std::string getAccountIDFromARN(const std::string& arn);

// The message shown when the onboarding stack could not be created.
std::string validateAWSError(const std::string& accountID, const Err& err);

}  // namespace kestro::commands
