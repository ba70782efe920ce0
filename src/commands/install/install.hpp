// install: deploys a blueprint into an environment and follows the
// platform's task until it completes or fails, asking for the plan's approval.
#pragma once

#include <memory>
#include <string>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"

namespace kestro::commands {

std::unique_ptr<Command> NewInstall(cmdutil::Factory& f);

namespace installcmd {

struct InstallOptions : cmdutil::Options {
  std::string env, props, propsFile;
  bool yes = false;  // the plan approved without asking
  bool json = false;
};
void NewCmdInstall(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<InstallOptions> runF = {});
Err installRun(InstallOptions& opts);

}  // namespace installcmd
}  // namespace kestro::commands
