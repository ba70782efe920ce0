// The start-up rules that depend only on the process arguments (the program
// name included): whether the root gets its version flag, whether the run
// is in help mode, and whether the logo comes first.
#pragma once

#include <string>
#include <vector>

namespace kestro::commands {

// Invoked under the program's own name: "./kestro", or a name whose last
// "/"-separated piece is "kestro" ("kestro.exe" or a backslash path is not).
bool ProgramNamePasses(const std::string& name);

// The root gets the persistent flag --version/-v only for `kestro`,
// `kestro --version` and `kestro -v` under the program's own name;
// anywhere else those are unknown flags.
bool VersionFlagApplies(const std::vector<std::string>& args);

// Help mode: any argument (the program name included) is "-h", "--help" or
// "help", or there is no argument after the program name. The run then ends
// shortly after the worker starts (see Lifecycle::Wait).
bool InHelpMode(const std::vector<std::string>& args);

// The logo precedes the help of `kestro`, `kestro --help` and `kestro -h`
// under the program's own name.
bool ShowsLogo(const std::vector<std::string>& args);

// A blank line and fourteen rows of 29 cells.
extern const char* const kLogo;

}  // namespace kestro::commands
