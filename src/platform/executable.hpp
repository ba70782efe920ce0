// Telling a program of this system from any other download.
#pragma once

#include <string_view>

namespace kestro::platform {

// Whether a file that begins with these bytes is a program of this system's
// executable format (ELF on Linux, Mach-O on macOS, PE on Windows) and, where
// the first bytes tell, for the processor this program was built for. Looks
// at up to 64 bytes.
bool IsNativeProgram(std::string_view head);

}  // namespace kestro::platform
