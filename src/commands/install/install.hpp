// install: deploys a blueprint and follows the platform's task.
#pragma once

#include <memory>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"

namespace kestro::commands {

std::unique_ptr<Command> NewInstall(cmdutil::Factory& f);
}  // namespace kestro::commands
