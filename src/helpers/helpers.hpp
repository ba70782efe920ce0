// Small stateless helpers shared by the commands: file tests and creation,
// names, sizes and two text checks.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "model/errors.hpp"

namespace kestro::helpers {

bool FileExists(const std::string& path);
bool FolderExists(const std::string& path);
// Whether the folder holds a file with the extension; an error when it cannot be listed.
Result<bool> HasFilesWithExtension(const std::string& folder, const std::string& ext);
std::string BuildAbsolutePath(const std::string& path, const std::string& base);
Err CreateFolder(const std::string& path, unsigned perm);
Err CreateFile(const std::string& path);
Err SaveFile(const std::string& path, std::string_view bytes);
std::string GenerateFileName();
std::string HumanReadableSize(int64_t size);

bool IsValidUrl(const std::string& text);
bool IsVersionValid(const std::string& text);

}  // namespace kestro::helpers
