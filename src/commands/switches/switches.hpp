// The setting switches: telemetry, logger and auto-update.
#pragma once

#include <memory>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"

namespace kestro::commands {

std::unique_ptr<TelemetryCommand> NewTelemetry(cmdutil::Factory& f);
std::unique_ptr<AutoUpdateCommand> NewAutoUpdate(cmdutil::Factory& f);
std::unique_ptr<LoggerCommand> NewLogger(cmdutil::Factory& f);
}  // namespace kestro::commands
