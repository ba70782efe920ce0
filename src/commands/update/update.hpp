// update: the self-update from the releases.
#pragma once

#include <memory>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"

namespace kestro::commands {

std::unique_ptr<Command> NewUpdate(cmdutil::Factory& f);

namespace updatecmd {

struct UpdateOptions : cmdutil::Options {
  bool autoUpdate = false;  // --auto: no question
};
void NewCmdUpdate(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<UpdateOptions> runF = {});
Err updateRun(UpdateOptions& opts);

}  // namespace updatecmd
}  // namespace kestro::commands
