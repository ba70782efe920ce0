// The sign-in commands: login, logout, whoami, and the hidden update-port.
#pragma once

#include <memory>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"

namespace kestro::commands {

std::unique_ptr<UserManagementCommand> NewUserManagement(cmdutil::Factory& f);
std::unique_ptr<Command> NewUpdatePort(cmdutil::Factory& f);
}  // namespace kestro::commands
