// setup: connects the user's cloud account, and its pure helpers.
#pragma once

#include <memory>
#include <string>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"
#include "model/errors.hpp"

namespace kestro::commands {

// The account ID of an ARN (its fifth colon-separated field), or "".
std::string getAccountIDFromARN(const std::string& arn);

// The message shown when the onboarding stack could not be created.
std::string validateAWSError(const std::string& accountID, const Err& err);

std::unique_ptr<Command> NewSetup(cmdutil::Factory& f);

namespace setupcmd {

struct SetupOptions : cmdutil::Options {
  cli::Command* cmd = nullptr;  // whose help a run without a known provider prints
  std::string vendor, slug, env, profile;
  bool yes = false;  // the new stack approved without asking
};
void NewCmdSetup(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<SetupOptions> runF = {});
Err setupRun(SetupOptions& opts);

}  // namespace setupcmd

}  // namespace kestro::commands
