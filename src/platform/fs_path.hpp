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

}  // namespace kestro::platform
