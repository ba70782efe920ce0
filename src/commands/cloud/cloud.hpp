// The clouds group: ls.
#pragma once

#include <memory>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"

namespace kestro::commands {

std::unique_ptr<CloudCommand> NewCloud(cmdutil::Factory& f);
}  // namespace kestro::commands
