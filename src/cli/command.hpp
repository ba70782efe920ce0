// A command tree with the behaviour users know from gh, kubectl and the other
// cobra-based tools: nested commands with aliases, hidden commands, a
// `help [command]` command, -h/--help everywhere, persistent flags, exact
// positional counts and the conventional help and error layout. Flag tokens
// are parsed by ParseFlags (flags.hpp).
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/flags.hpp"
#include "model/errors.hpp"

namespace kestro::term {
class IO;
}

namespace kestro::cli {

enum class ArgsRule {
  Any,    // every positional argument is handed to the handler
  Exact,  // exactly ExactN, else "accepts %d arg(s), received %d"
  Group,  // a group: alone it shows its help; a word that is no subcommand is an unknown command
  Root,   // the root: a word that is no subcommand is an unknown command
};

class Command;

struct ExecResult {
  int status = 0;         // 0 success, 1 failure reported
  bool helpOnly = false;  // the run only printed help
};

class Command {
 public:
  using RunFn = std::function<Err(Command& cmd, const std::vector<std::string>& args)>;

  std::string Use;
  std::string Short;
  std::string Long;
  std::string Example;
  std::vector<std::string> Aliases;
  bool Hidden = false;
  ArgsRule Args = ArgsRule::Any;
  int ExactN = 0;
  // Under ArgsRule::Any: how many positional arguments the handler reads
  // (-1: all). The rest are handed over too, but the user is told on
  // standard error that they are ignored.
  int ArgsUsed = 0;
  RunFn RunE;

  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Name() const;
  std::string CommandPath() const;
  std::string UseLine() const;
  Command* Parent() const { return parent_; }
  const std::vector<Command*>& Commands() const { return children_; }
  // Children are owned by whoever built them; the tree only links them.
  void AddCommand(Command* child);
  bool HasAlias(const std::string& name) const;

  void BoolVarP(bool* p, const std::string& name, const std::string& shorthand, bool def, const std::string& usage);
  void StringVarP(std::string* p, const std::string& name, const std::string& shorthand, const std::string& def,
                  const std::string& usage);
  void PersistentBoolVarP(bool* p, const std::string& name, const std::string& shorthand, bool def,
                          const std::string& usage);

  // Looks a flag up among this command's own and inherited flags.
  const Flag* LookupFlag(const std::string& name) const;
  bool FlagChanged(const std::string& name) const;

  // The help text (written to standard output by the help paths).
  std::string HelpString() const;
  // The usage text (written to standard error after a failure).
  std::string UsageString() const;

  // The output of the run: help is written here.
  term::IO* io = nullptr;
  // Set by a handler that only printed help (the root without a version
  // flag), so the run counts as a help run.
  bool HelpOnlyRun = false;

 private:
  friend struct Executor;
  friend ExecResult Execute(Command& root, const std::vector<std::string>& args, term::IO& io);
  std::vector<Flag*> LocalFlags() const;      // own flags, persistent ones included
  std::vector<Flag*> InheritedFlags() const;  // persistent flags of the ancestors
  bool Runnable() const { return static_cast<bool>(RunE); }
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;
  Flag& AddFlag(Flag f);

  Command* parent_ = nullptr;
  std::vector<Command*> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::unique_ptr<Command> ownedHelp_;  // the help command the root adds for itself
};

// Runs the tree over the arguments (the program name excluded): finds the
// command, parses its flags, checks its positional arguments and runs its
// handler. Failures are reported on standard error in the usual form.
ExecResult Execute(Command& root, const std::vector<std::string>& args, term::IO& io);

// Prints the command's help on standard output.
void PrintHelp(Command& cmd, term::IO& io);

}  // namespace kestro::cli
