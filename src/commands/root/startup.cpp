#include "commands/root/startup.hpp"

namespace kestro::commands {

namespace {

// The program name passes and it stands alone or with exactly one of the
// given words.
bool AloneOrWith(const std::vector<std::string>& args, const char* longForm, const char* shortForm) {
  if (args.empty() || !ProgramNamePasses(args[0])) return false;
  return args.size() == 1 || (args.size() == 2 && (args[1] == longForm || args[1] == shortForm));
}

}  // namespace

const char* const kLogo =
    "\n"
    "███████                ██████\n"
    "███████             ██████   \n"
    "███████          ██████      \n"
    "███████       ██████         \n"
    "███████    ██████            \n"
    "███████  ██████              \n"
    "█████████████                \n"
    "█████████████                \n"
    "███████  ██████              \n"
    "███████    ██████            \n"
    "███████      ██████          \n"
    "███████        ██████        \n"
    "███████          ██████      \n"
    "███████            ██████    \n";

bool ProgramNamePasses(const std::string& name) {
  if (name == "./kestro") return true;
  size_t slash = name.rfind('/');
  return (slash == std::string::npos ? name : name.substr(slash + 1)) == "kestro";
}

bool VersionFlagApplies(const std::vector<std::string>& args) { return AloneOrWith(args, "--version", "-v"); }

bool InHelpMode(const std::vector<std::string>& args) {
  if (args.size() <= 1) return true;
  for (const auto& a : args) {
    if (a == "-h" || a == "--help" || a == "help") return true;
  }
  return false;
}

bool ShowsLogo(const std::vector<std::string>& args) { return InHelpMode(args) && AloneOrWith(args, "--help", "-h"); }

}  // namespace kestro::commands
