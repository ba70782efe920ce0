// File names are UTF-8 text throughout the program. std::filesystem reads a
// narrow string in the C library's locale on Windows (not UTF-8, whatever the
// code page), so every path made from the program's text goes through here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestro::platform {

inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// A path as the user's system writes it, with its own separator throughout
// (Z:\work\bp\src on Windows, where the program may have joined a folder
// given with backslashes and parts with slashes). Unchanged on Linux.
inline std::string ShownPath(std::string_view utf8) { return FsPath(utf8).make_preferred().string(); }

}  // namespace kestro::platform
