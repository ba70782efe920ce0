// version, and the hidden completion command.
#pragma once

#include <memory>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"

namespace kestro::commands {

std::unique_ptr<Command> NewVersion(cmdutil::Factory& f);
std::unique_ptr<Command> NewCompletion(cmdutil::Factory& f);
}  // namespace kestro::commands
