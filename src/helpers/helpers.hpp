// Small stateless helpers shared by the commands: console questions, file
// tests and creation, names, sizes and two text checks.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "model/errors.hpp"
#include "term/io.hpp"

namespace kestro::helpers {

bool FileExists(const std::string& path);
bool FolderExists(const std::string& path);
// Err is set (and the result false) when the folder cannot be listed.
bool HasFilesWithExtension(const std::string& folder, const std::string& ext, Err& err);
std::string BuildAbsolutePath(const std::string& path, const std::string& base);
Err CreateFolder(const std::string& path, unsigned perm);
Err CreateFile(const std::string& path);
Err SaveFile(const std::string& path, std::string_view bytes);
std::string GenerateFileName();
std::string HumanReadableSize(int64_t size);

// Strips white space (ASCII and the other Unicode spaces) from both ends.
std::string TrimSpace(std::string_view s);

// Reads one line from the I/O object's input and trims it.
std::string prepareInput(term::IO& io);
// Prints the question unchanged and returns the trimmed answer.
std::string AskInputFromReader(term::IO& io, const std::string& question);
// Yes for "Y", "y", "yes" and the empty answer (end of input included).
bool Confirm(term::IO& io, const std::string& question);

bool IsValidUrl(const std::string& text);
bool IsVersionValid(const std::string& text);

// Work to do however the process ends (temporary files to remove, the
// terminal cursor to show again). Run by the process's single exit path.
int AddCleanup(std::function<void()> fn);
void RemoveCleanup(int id);
void RunCleanups();

}  // namespace kestro::helpers
