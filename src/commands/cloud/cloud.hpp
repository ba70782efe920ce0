// The clouds group: ls, the cloud accounts connected to the platform.
#pragma once

#include <memory>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"

namespace kestro::commands {

std::unique_ptr<CloudCommand> NewCloud(cmdutil::Factory& f);

namespace cloudcmd {

struct ListOptions : cmdutil::Options {
  bool all = false;
  bool json = false;
};
void NewCmdList(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<ListOptions> runF = {});
Err listRun(ListOptions& opts);

}  // namespace cloudcmd
}  // namespace kestro::commands
