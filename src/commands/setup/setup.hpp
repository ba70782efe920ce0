// setup: connects the user's cloud account, and its pure helpers.
#pragma once

#include <string>

#include <memory>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"
#include "model/errors.hpp"

namespace kestro::commands {

// The account ID of an ARN (its fifth colon-separated field), or "".
std::string getAccountIDFromARN(const std::string& arn);

// The message shown when the onboarding stack could not be created.
std::string validateAWSError(const std::string& accountID, const Err& err);

std::unique_ptr<Command> NewSetup(cmdutil::Factory& f);

}  // namespace kestro::commands
