/*
 * Turns command-line words into flag variables and a list of positional words. ParseFlags walks
 * the words once, left to right, looks each flag up by name or letter, works out where its value
 * comes from and passes it to Set, which writes through the flag's pointer. Errors travel as text:
 * an empty string means success, and the first non-empty one ends the parse.
 */
#include "cli/flags.hpp"

namespace kestro::cli {

namespace {

Flag* ByName(const std::vector<Flag*>& flags, const std::string& name) {
  for (Flag* f : flags) {
    if (f->name == name) return f;
  }
  return nullptr;
}

// The size test keeps a flag without a shorthand from being indexed. The first match wins, so list
// order decides between flags sharing a letter.
Flag* ByLetter(const std::vector<Flag*>& flags, char letter) {
  for (Flag* f : flags) {
    if (f->shorthand.size() == 1 && f->shorthand[0] == letter) return f;
  }
  return nullptr;
}

// The character that starts at s[0], whole: a stray byte of a UTF-8
// character is not shown as a letter of its own.
std::string CharAt(const std::string& s) {
  // Needs a non-empty s. Continuation bytes have the form 10xxxxxx, so "é=1" (C3 A9 3D 31) stops
  // at n = 2.
  size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return static_cast<unsigned char>(s[0]) < 0x80 ? s.substr(0, 1) : s.substr(0, n);
}

// The values a boolean flag takes, as in Go's strconv.ParseBool.
bool ParseBool(const std::string& v, bool& out) {
  // The result says whether v was recognised, not its value; out stays untouched on failure.
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

// A refused value leaves both the variable and its changed mark as they were. When a flag is
// repeated, the last value stands.
std::string Set(Flag& f, const std::string& value) {
  if (f.type == Flag::Type::Bool) {
    bool v = false;
    if (!ParseBool(value, v)) {
      return "invalid argument \"" + value + "\" for \"" + (f.shorthand.empty() ? "" : "-" + f.shorthand + ", ") +
             "--" + f.name + "\" flag: expected true or false";
    }
    *f.b = v;
  } else {
    *f.s = value;
  }
  f.changed = true;
  return "";
}

}  // namespace

FlagParse ParseFlags(const std::vector<Flag*>& flags, const std::vector<std::string>& args) {
  FlagParse r;
  for (Flag* f : flags) f->changed = false;
  auto fail = [&r](std::string msg) {
    r.error = std::move(msg);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // The size test also makes word[1] valid below.
    if (word.size() < 2 || word[0] != '-') {
      r.positional.push_back(word);
      continue;
    }
    if (word == "--") {
      r.positional.insert(r.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (word[1] == '-') {
      std::string body = word.substr(2);
      if (body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + word);
      size_t eq = body.find('=');
      std::string name = body.substr(0, eq);
      Flag* f = ByName(flags, name);
      if (!f) return fail("unknown flag: --" + name);
      std::string value;
      if (eq != std::string::npos) {
        value = body.substr(eq + 1);
      } else if (f->type == Flag::Type::Bool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next word is taken even if it starts with "-": "--project --help" stores "--help".
        value = args[++i];
      } else {
        return fail("flag needs an argument: " + word);
      }
      if (std::string e = Set(*f, value); !e.empty()) return fail(e);
      continue;
    }
    // One or more letters; the messages name the whole word the user typed.
    std::string rest = word.substr(1);
    // With a boolean v and a text flag o, "-vofile" first sets v, then gives "file" to o.
    while (!rest.empty()) {
      Flag* f = ByLetter(flags, rest[0]);
      std::string letter = CharAt(rest);
      if (!f) return fail("unknown shorthand flag: '" + letter + "' in " + word);
      std::string value;
      if (rest.size() >= 2 && rest[1] == '=') {
        value = rest.substr(2);
        rest.clear();
      } else if (f->type == Flag::Type::Bool) {
        value = "true";
        rest.erase(0, 1);
      } else if (rest.size() > 1) {
        value = rest.substr(1);
        rest.clear();
      } else if (i + 1 < args.size()) {
        value = args[++i];
        rest.clear();
      } else {
        return fail("flag needs an argument: '" + letter + "' in " + word);
      }
      if (std::string e = Set(*f, value); !e.empty()) return fail(e);
    }
  }
  return r;
}

}  // namespace kestro::cli
