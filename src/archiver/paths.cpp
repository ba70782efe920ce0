/*
 * Turns paths into one clean spelling, then splits and joins them as plain strings at "/", without
 * touching the disk.
 */
#include "archiver/paths.hpp"

#include <filesystem>
#include <system_error>

#include "platform/fs_path.hpp"

namespace kestro::archiver::detail {

namespace fs = std::filesystem;

std::string AbsoluteClean(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p.empty() ? fs::path(".") : platform::FsPath(p), ec);
  // Without a current folder to build on, the path is still normalized but may stay relative.
  if (ec) abs = platform::FsPath(p);
  std::string s = abs.lexically_normal().generic_string();
  // A drive's root ("C:/") keeps its slash: "C:" alone is another folder.
  while (s.size() > 1 && s.back() == '/' && s[s.size() - 2] != ':') s.pop_back();
  return s;
}

// "/a/b" gives "/a", then "/"; "/" and "." are their own parents, which ends loops that climb
// upward.
std::string Parent(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string Base(const std::string& p) {
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The root already ends in a slash: "//a" would not match the ignore map's key "/a".
std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

}  // namespace kestro::archiver::detail
