// Telling a program of this system from any other download.
#pragma once

#include <string>
#include <string_view>

#include "model/errors.hpp"

namespace kestro::platform {

// Whether a file that begins with these bytes is a program of this system's
// executable format (ELF on Linux, Mach-O on macOS, PE on Windows) and, where
// the first bytes tell, for the processor this program was built for. Looks
// at up to 64 bytes.
bool IsNativeProgram(std::string_view head);

// Whether the file at path is the very file this process runs from, not
// one put in its place since it started (by another update, a package
// manager, a copy). On Linux the system tells, unless an emulator runs the
// program; elsewhere, and then, the answer rests on what
// RememberRunningProgram saw at start-up, and is yes without it (but for
// Linux, where the system's no stands then).
Result<bool> IsRunningProgram(const std::string& path);

// Notes which file the program runs from, first thing at start-up, where
// the system cannot tell it later.
void RememberRunningProgram(const std::string& path);

}  // namespace kestro::platform
