// version, and the hidden completion command.
#pragma once

#include <memory>

#include "commands/cmdutil/command_objects.hpp"
#include "commands/cmdutil/factory.hpp"

namespace kestro::commands {

// The returned object keeps a pointer to f, so f must outlive it.
std::unique_ptr<Command> NewVersion(cmdutil::Factory& f);
std::unique_ptr<Command> NewCompletion(cmdutil::Factory& f);

namespace versioncmd {

// Adds no flags; the type gives the command its own RunF and BindRun signature.
struct VersionOptions : cmdutil::Options {};
void NewCmdVersion(cli::Command& cmd, cmdutil::Factory& f, cmdutil::RunF<VersionOptions> runF = {});
Err versionRun(VersionOptions& opts);

}  // namespace versioncmd
}  // namespace kestro::commands
