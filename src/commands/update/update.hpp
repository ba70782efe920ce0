// update: the self-update from the releases.
#pragma once

#include <memory>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"

namespace kestro::commands {

std::unique_ptr<Command> NewUpdate(cmdutil::Factory& f);
}  // namespace kestro::commands
