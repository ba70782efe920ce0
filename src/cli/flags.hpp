// Flags of the command tree and the parser of their tokens. The forms are
// those users know from gh, kubectl and the other tools built on pflag:
//
//   --name=value   --name value   -n=value   -nvalue   -n value
//   -abc           (short booleans bundled; a value-taking letter ends the
//                   bundle and takes the rest of the token or the next word)
//   --bool, -b     (true)   --bool=false, -b=false   (a boolean's value only
//                   after "="; a following word stays positional)
//   --             (every later word is positional)
//
// A word that does not start with "-", and "-" alone, is positional
// wherever it stands.
#pragma once

#include <string>
#include <vector>

namespace kestro::cli {

struct Flag {
  enum class Type { Bool, String };
  std::string name;
  std::string shorthand;  // one letter or empty
  std::string usage;
  Type type = Type::String;
  std::string defValue;  // as text, for help
  bool* b = nullptr;
  std::string* s = nullptr;
  bool persistent = false;
  bool changed = false;
};

struct FlagParse {
  std::vector<std::string> positional;
  std::string error;  // empty: the tokens parsed; otherwise the parser's message
};

// Parses args against flags: sets each named flag's variable and marks it
// changed (every other flag is marked unchanged), and returns the positional
// words in order. Parsing stops at the first fault; the variables set
// before it keep their values.
FlagParse ParseFlags(const std::vector<Flag*>& flags, const std::vector<std::string>& args);

}  // namespace kestro::cli
