/*
 * Keeps a tree of commands with their flags, renders usage and help text from it, and runs one
 * command line against it. Execute walks down from the root by the words that are neither flags
 * nor flag values, removing each matched name, so that the rest goes to ParseFlags with the flags
 * of the command reached. Flags are owned by their command and passed around as raw pointers, and
 * parents point to children they do not own. The positional words are then checked against the
 * command's argument rule before its handler runs, and the outcome is returned as an ExecResult.
 */
#include "cli/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "term/io.hpp"
#include "util/strings.hpp"

namespace kestro::cli {

namespace {

// The least width of the name column in the command list; a longer child name widens it.
constexpr size_t kMinNamePadding = 11;

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// Edit distance with two rows instead of a full table: prev holds the distances for the first i-1
// characters of a, cur those for i. Swapped letters cost two edits, so "hepl" is 2 away from
// "help".
size_t Levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    prev.swap(cur);
  }
  // After the last swap the finished row is in prev. With an empty a the loop never ran and prev
  // still holds 0..b.size(), which gives b.size(), the right distance.
  return prev[b.size()];
}

// The first match wins, so the order of the list decides precedence; AllFlags puts a command's own
// flags ahead of the inherited ones for that reason.
Flag* FindFlag(const std::vector<Flag*>& flags, const std::string& name) {
  for (Flag* f : flags) {
    if (f->name == name) return f;
  }
  return nullptr;
}

Flag* FindShort(const std::vector<Flag*>& flags, const std::string& sh) {
  for (Flag* f : flags) {
    if (!f->shorthand.empty() && f->shorthand == sh) return f;
  }
  return nullptr;
}

// A null pointer, meaning an unknown flag, gives false. The two scanners below therefore treat an
// unknown flag as one that takes the next word as its value.
bool IsBoolFlag(Flag* f) { return f && f->type == Flag::Type::Bool; }

// Whether a long flag's token holds its value ("--name=value"). Searched with
// std::find: GCC 12 warns (-Wstringop-overread, a false positive) when it
// inlines std::string::find right after the token's comparison with "--".
bool HoldsValue(const std::string& token) { return std::find(token.begin(), token.end(), '=') != token.end(); }

}  // namespace

// Everything the run needs to know about flags of one command, the help flag
// included.
struct Executor {
  // The help flag is added by address and stays the caller's, so it must outlive the returned
  // list. Coming last, it gives way to a command's own flag of the same name.
  static std::vector<Flag*> AllFlags(const Command& c, Flag* help) {
    std::vector<Flag*> all = c.LocalFlags();
    for (Flag* f : c.InheritedFlags()) all.push_back(f);
    if (help) all.push_back(help);
    return all;
  }

  // The words of args that are not flags or flag values.
  static std::vector<std::string> StripFlags(const std::vector<std::string>& args, const std::vector<Flag*>& flags) {
    std::vector<std::string> commands;
    size_t i = 0;
    while (i < args.size()) {
      const std::string& s = args[i++];
      if (s == "--") break;
      bool longTakesValue = s.rfind("--", 0) == 0 && !HoldsValue(s) && !IsBoolFlag(FindFlag(flags, s.substr(2)));
      bool shortTakesValue = s.size() == 2 && s[0] == '-' && s != "--" && !IsBoolFlag(FindShort(flags, s.substr(1)));
      if (longTakesValue || shortTakesValue) {
        // i already points past the flag here. With one word left, that word is the value and
        // nothing can follow; otherwise the value is skipped. For a string flag, {"--name", "x",
        // "env"} yields just "env".
        if (args.size() - i <= 1) break;
        ++i;
        continue;
      }
      if (!s.empty() && s[0] != '-') commands.push_back(s);
    }
    return commands;
  }

  // Removes the first x that stands as a command word, using the same flag rules as StripFlags;
  // the two must agree, or the wrong word goes. With a string flag, {"--name", "env", "env",
  // "list"} and x = "env" loses the second "env", not the value.
  static std::vector<std::string> ArgsMinusFirstX(const std::vector<std::string>& args, const std::string& x,
                                                  const std::vector<Flag*>& flags) {
    for (size_t pos = 0; pos < args.size(); ++pos) {
      const std::string& s = args[pos];
      if (s == "--") break;
      bool longTakesValue = s.rfind("--", 0) == 0 && !HoldsValue(s) && !IsBoolFlag(FindFlag(flags, s.substr(2)));
      bool shortTakesValue = s.size() == 2 && s[0] == '-' && !IsBoolFlag(FindShort(flags, s.substr(1)));
      if (longTakesValue || shortTakesValue) {
        ++pos;
        continue;
      }
      if (!s.empty() && s[0] != '-' && s == x) {
        std::vector<std::string> ret(args.begin(), args.begin() + static_cast<long>(pos));
        ret.insert(ret.end(), args.begin() + static_cast<long>(pos) + 1, args.end());
        return ret;
      }
    }
    return args;
  }

  // Children are tried in the order they were added, so on a clash of names or aliases the earlier
  // one is taken.
  static Command* FindChild(const Command& c, const std::string& name) {
    for (Command* child : c.children_) {
      if (child->Name() == name || child->HasAlias(name)) return child;
    }
    return nullptr;
  }

  static std::string Suggestions(const Command& c, const std::string& typed) {
    std::vector<std::string> found;
    for (Command* child : c.children_) {
      if (!child->IsAvailable()) continue;
      std::string n = child->Name();
      // A child is offered when it is at most two edits away or begins with what was typed, both
      // without regard to ASCII case. The prefix test catches short beginnings such as "env" for
      // "environment", which is eight edits away.
      if (Levenshtein(util::AsciiLower(typed), util::AsciiLower(n)) <= 2 ||
          util::AsciiLower(n).rfind(util::AsciiLower(typed), 0) == 0)
        found.push_back(n);
    }
    if (found.empty()) return "";
    std::string s = "\n\nDid you mean this?\n";
    for (const auto& f : found) s += "\t" + f + "\n";
    return s;
  }
};

std::string Command::Name() const {
  size_t sp = Use.find(' ');
  return sp == std::string::npos ? Use : Use.substr(0, sp);
}

// Recurses up to the root, so the path starts with the root's name and has one space between
// levels.
std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + Name() : Name(); }

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// Stores the bare pointer without taking ownership: the child must live as long as this command is
// used. Execute keeps its generated help command in ownedHelp_ for this reason.
void Command::AddCommand(Command* child) {
  child->parent_ = this;
  children_.push_back(child);
}

bool Command::HasAlias(const std::string& name) const {
  return std::find(Aliases.begin(), Aliases.end(), name) != Aliases.end();
}

// Each flag has its own heap allocation, so the returned reference and the pointers from
// LocalFlags stay valid when flags_ grows.
Flag& Command::AddFlag(Flag f) {
  flags_.push_back(std::make_unique<Flag>(std::move(f)));
  return *flags_.back();
}

// Writes the default to *p at once, so the variable is set even if the flag is never given. The
// pointer is kept in the flag, so the variable must outlive its use.
void Command::BoolVarP(bool* p, const std::string& name, const std::string& sh, bool def, const std::string& usage) {
  *p = def;
  Flag f;
  f.name = name;
  f.shorthand = sh;
  f.usage = usage;
  f.type = Flag::Type::Bool;
  f.defValue = def ? "true" : "false";
  f.b = p;
  AddFlag(std::move(f));
}

void Command::PersistentBoolVarP(bool* p, const std::string& name, const std::string& sh, bool def,
                                 const std::string& usage) {
  BoolVarP(p, name, sh, def, usage);
  // Relies on BoolVarP having just appended the flag as the last element.
  flags_.back()->persistent = true;
}

void Command::StringVarP(std::string* p, const std::string& name, const std::string& sh, const std::string& def,
                         const std::string& usage) {
  *p = def;
  Flag f;
  f.name = name;
  f.shorthand = sh;
  f.usage = usage;
  f.type = Flag::Type::String;
  f.defValue = def;
  f.s = p;
  AddFlag(std::move(f));
}

std::vector<Flag*> Command::LocalFlags() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

// Collects persistent flags from the parent up to the root, and the nearest ancestor wins when a
// name repeats. Names are not compared with this command's own flags; callers look at those first.
std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> out;
  for (const Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->flags_) {
      if (f->persistent && !FindFlag(out, f->name)) out.push_back(f.get());
    }
  }
  return out;
}

const Flag* Command::LookupFlag(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  for (Flag* f : InheritedFlags()) {
    if (f->name == name) return f;
  }
  return nullptr;
}

// An unknown name gives false, the same answer as for a flag that was not changed.
bool Command::FlagChanged(const std::string& name) const {
  const Flag* f = LookupFlag(name);
  return f && f->changed;
}

bool Command::HasAvailableSubCommands() const {
  for (Command* c : children_) {
    if (c->IsAvailable()) return true;
  }
  return false;
}

// Works together with HasAvailableSubCommands by mutual recursion: a group without a handler
// counts as available once something below it can be run. Hidden is tested first and hides the
// command whatever it contains.
bool Command::IsAvailable() const {
  if (Hidden) return false;
  return Runnable() || HasAvailableSubCommands();
}

namespace {

std::string FlagUsages(std::vector<Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  std::vector<std::string> lines;
  size_t maxlen = 0;
  for (Flag* f : flags) {
    std::string line = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    if (f->type == Flag::Type::String) line += " string";
    // The byte \x01 marks where the usage text will start. It is replaced by padding in the second
    // pass, once the widest flag column is known.
    line += '\x01';
    maxlen = std::max(maxlen, line.size());
    line += f->usage;
    // An empty or "false" default is left out of the text, as it tells the user nothing.
    bool zero = f->defValue.empty() || f->defValue == "false";
    if (!zero) {
      if (f->type == Flag::Type::String) {
        line += " (default \"" + f->defValue + "\")";
      } else {
        line += " (default " + f->defValue + ")";
      }
    }
    lines.push_back(line);
  }
  std::string out;
  for (const auto& line : lines) {
    size_t sidx = line.find('\x01');
    // maxlen counts the marker, so the subtraction cannot go below 1. With "  -h, --help" (12) and
    // "      --token string" (20), maxlen is 21: the gaps are 11 and 3 spaces, and both usage
    // texts start at column 23.
    out += line.substr(0, sidx) + " " + std::string(maxlen - sidx, ' ') + " " + line.substr(sidx + 1) + "\n";
  }
  return out;
}

// Leaves the flag without a target variable, which is enough for listing and lookup. Execute
// points b at a local before it parses.
Flag HelpFlagFor(const Command& c) {
  Flag h;
  h.name = "help";
  h.shorthand = "h";
  h.type = Flag::Type::Bool;
  h.defValue = "false";
  h.usage = "help for " + c.Name();
  return h;
}

}  // namespace

std::string Command::UsageString() const {
  std::ostringstream o;
  o << "Usage:";
  if (Runnable()) o << "\n  " << UseLine();
  if (HasAvailableSubCommands()) o << "\n  " << CommandPath() << " [command]";
  if (!Aliases.empty()) {
    o << "\n\nAliases:\n  " << Name();
    for (const auto& a : Aliases) o << ", " << a;
  }
  if (!Example.empty()) o << "\n\nExamples:\n" << Example;
  if (HasAvailableSubCommands()) {
    size_t pad = kMinNamePadding;
    // Measures all children, listed or not, so pad is never shorter than a name and pad - n.size()
    // below cannot wrap around.
    for (Command* c : children_) pad = std::max(pad, c->Name().size());
    // Sorts a copy: the order of children_ itself decides which child FindChild returns.
    std::vector<Command*> sorted = children_;
    std::sort(sorted.begin(), sorted.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
    o << "\n\nAvailable Commands:";
    for (Command* c : sorted) {
      if (c->IsAvailable() || c->Name() == "help") {
        std::string n = c->Name();
        o << "\n  " << n << std::string(pad - n.size(), ' ') << " " << c->Short;
      }
    }
  }
  Flag help = HelpFlagFor(*this);
  std::vector<Flag*> local = LocalFlags();
  local.push_back(&help);
  o << "\n\nFlags:\n" << TrimRight(FlagUsages(local));
  std::vector<Flag*> inherited = InheritedFlags();
  if (!inherited.empty()) o << "\n\nGlobal Flags:\n" << TrimRight(FlagUsages(inherited));
  if (HasAvailableSubCommands()) {
    o << "\n\nUse \"" << CommandPath() << " [command] --help\" for more information about a command.";
  }
  o << "\n";
  return o.str();
}

std::string Command::HelpString() const {
  std::string text = !Long.empty() ? Long : Short;
  std::string out;
  text = TrimRight(text);
  if (!text.empty()) out += text + "\n\n";
  if (Runnable() || HasAvailableSubCommands()) out += UsageString();
  return out;
}

void PrintHelp(Command& cmd, term::IO& io) { io.Print(cmd.HelpString()); }

namespace {

// Points to --help in one line, whereas ReportFailure prints the whole usage text.
void ReportUnknown(term::IO& io, Command& c, const std::string& msg) {
  io.ErrOut() << "Error: " << msg << "\n"
              << "Run '" << c.CommandPath() << " --help' for usage.\n"
              << std::flush;
}

void ReportFailure(term::IO& io, Command& c, const std::string& msg) {
  io.ErrOut() << "Error: " << msg << "\n" << c.UsageString() << "\n" << std::flush;
}

// Tells the user which positional arguments the command will not read. A
// word such as "false" right after a boolean flag was most likely meant as
// the flag's value (`--private false`), which needs the "=" form.
void WarnIgnored(term::IO& io, const Command& c, const std::vector<Flag*>& flags, const std::vector<std::string>& args,
                 const std::vector<std::string>& positional) {
  // Needs ArgsUsed to be between 0 and positional.size(), which Execute checks before the call.
  // With ArgsUsed 1 and the words a, b, c, the ignored ones are b and c.
  std::vector<std::string> ignored(positional.begin() + c.ArgsUsed, positional.end());
  std::string list;
  for (size_t i = 0; i < ignored.size(); ++i) list += (i ? ", \"" : "\"") + ignored[i] + "\"";
  std::string takes = c.ArgsUsed == 0   ? "takes no arguments"
                      : c.ArgsUsed == 1 ? "takes one argument"
                                        : fmt::format("takes {} arguments", c.ArgsUsed);
  std::string hint;
  // Looks at the raw words, since positional no longer shows which flag came before. It starts at
  // 1 because each step reads the word before, and stops at the first hint: `--private false`
  // suggests --private=false.
  for (size_t i = 1; i < args.size() && hint.empty(); ++i) {
    const std::string& w = args[i];
    if (w != "true" && w != "false") continue;
    if (std::find(ignored.begin(), ignored.end(), w) == ignored.end()) continue;
    const std::string& prev = args[i - 1];
    Flag* f = nullptr;
    if (prev.rfind("--", 0) == 0 && prev.size() > 2) f = FindFlag(flags, prev.substr(2));
    else if (prev.size() == 2 && prev[0] == '-') f = FindShort(flags, prev.substr(1));
    if (IsBoolFlag(f)) hint = fmt::format(" To give a flag a value, write --{}={}.", f->name, w);
  }
  io.ErrOut() << "Warning: ignoring argument" << (ignored.size() > 1 ? "s " : " ") << list << ": " << c.CommandPath()
              << " " << takes << "." << hint << "\n"
              << std::flush;
}

}  // namespace

// The stages run in a fixed order: find the command, parse its flags, answer --help, check the
// arguments, run the handler. root must outlive later runs too, as the help command added here
// keeps a reference to it.
ExecResult Execute(Command& root, const std::vector<std::string>& args, term::IO& io) {
  ExecResult res;
  // The help command, as every tool of this kind has it.
  if (!Executor::FindChild(root, "help") && !root.Commands().empty()) {
    auto helpCmd = std::make_unique<Command>();
    helpCmd->Use = "help [command]";
    // A negative count switches off the warning about ignored arguments, since help takes a path
    // of any length.
    helpCmd->ArgsUsed = -1;
    helpCmd->Short = "Help about any command";
    helpCmd->Long = "Help provides help for any command in the application.\nSimply type " + root.Name() +
                    " help [path to command] for full details.";
    helpCmd->RunE = [&root](Command& self, const std::vector<std::string>& a) -> Err {
      term::IO& out = *self.io;
      Command* cur = &root;
      for (const auto& w : a) {
        Command* next = Executor::FindChild(*cur, w);
        if (!next) break;
        cur = next;
      }
      self.HelpOnlyRun = true;
      // Only a first word that matches nothing is an unknown topic. When a later word fails, the
      // help of the deepest command found is printed.
      if (cur == &root && !a.empty()) {
        std::string topic = "[";
        for (size_t i = 0; i < a.size(); ++i) topic += (i ? " `" : "`") + a[i] + "`";
        topic += "]";
        out.Print("Unknown help topic " + topic + "\n");
        out.ErrOut() << root.UsageString() << std::flush;
      } else {
        PrintHelp(*cur, out);
      }
      return nullptr;
    };
    root.AddCommand(helpCmd.get());
    root.ownedHelp_ = std::move(helpCmd);
  }

  // Find the command: walk the words that are not flags.
  Command* cmd = &root;
  std::vector<std::string> inner = args;
  while (true) {
    // Rebuilt at each level, because which words are flag values depends on the flags of the
    // command reached so far.
    Flag help = HelpFlagFor(*cmd);
    auto flags = Executor::AllFlags(*cmd, &help);
    auto words = Executor::StripFlags(inner, flags);
    if (words.empty()) break;
    Command* next = Executor::FindChild(*cmd, words[0]);
    if (!next) break;
    // Flags written before a subcommand stay in inner and are parsed later with the final
    // command's flags. {"env", "--json", "list"} becomes {"--json", "list"} after the first step,
    // if env is a child of the root.
    inner = Executor::ArgsMinusFirstX(inner, words[0], flags);
    cmd = next;
  }
  cmd->io = &io;

  Flag help = HelpFlagFor(*cmd);
  bool helpVal = false;
  help.b = &helpVal;
  auto flags = Executor::AllFlags(*cmd, &help);
  // Checked before parsing, so a mistyped command is reported as such even when the flags after it
  // would fail to parse.
  if (cmd->Args == ArgsRule::Root) {
    auto words = Executor::StripFlags(inner, flags);
    if (!words.empty() && !cmd->Commands().empty()) {
      ReportUnknown(io, *cmd,
                    "unknown command \"" + words[0] + "\" for \"" + cmd->CommandPath() + "\"" +
                        Executor::Suggestions(*cmd, words[0]));
      res.status = 1;
      return res;
    }
  }

  FlagParse parsed = ParseFlags(flags, inner);
  if (!parsed.error.empty()) {
    ReportFailure(io, *cmd, parsed.error);
    res.status = 1;
    return res;
  }
  const std::vector<std::string>& positional = parsed.positional;
  // Comes before the argument rules, so --help works with a wrong number of arguments, but after
  // the parse error, which takes precedence.
  if (helpVal) {
    PrintHelp(*cmd, io);
    res.helpOnly = true;
    return res;
  }
  if (cmd->Args == ArgsRule::Group && !positional.empty()) {
    // A mistyped subcommand must not look like success to a script: the
    // report, then the group's help so the user sees what exists.
    io.ErrOut() << "Error: unknown command \"" << positional[0] << "\" for \"" << cmd->CommandPath() << "\""
                << Executor::Suggestions(*cmd, positional[0]) << "\n"
                << cmd->HelpString() << std::flush;
    res.status = 1;
    return res;
  }
  if (cmd->Args == ArgsRule::Exact && static_cast<int>(positional.size()) != cmd->ExactN) {
    ReportFailure(io, *cmd, fmt::format("accepts {} arg(s), received {}", cmd->ExactN, positional.size()));
    res.status = 1;
    return res;
  }
  if (!cmd->RunE) {
    PrintHelp(*cmd, io);
    res.helpOnly = true;
    return res;
  }
  // Only a warning: the handler still runs and receives all positional words, the surplus
  // included.
  if (cmd->Args == ArgsRule::Any && cmd->ArgsUsed >= 0 && static_cast<int>(positional.size()) > cmd->ArgsUsed) {
    WarnIgnored(io, *cmd, flags, inner, positional);
  }
  Err e = cmd->RunE(*cmd, positional);
  if (cmd->HelpOnlyRun) res.helpOnly = true;
  if (e) {
    // A handler that has told the user already fails without a second report.
    if (!dynamic_cast<const model::ReportedError*>(e.get())) {
      ReportFailure(io, *cmd, util::EscapeControls(e->Error(), util::LineBreaks::Keep));
    }
    // Set for an already reported error as well, so the caller still sees the failure.
    res.status = 1;
  }
  return res;
}

}  // namespace kestro::cli
