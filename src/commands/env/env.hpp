// The env group: create, enable, disable and ls.
#pragma once

#include <memory>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"

namespace kestro::commands {

std::unique_ptr<EnvironmentCommand> NewEnvironment(cmdutil::Factory& f);
}  // namespace kestro::commands
