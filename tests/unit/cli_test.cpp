// The command tree: finding commands, flags, argument rules, help and reports.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.hpp"
#include "term/io.hpp"

using namespace kestro;

namespace {

// A small command tree whose handlers record which command ran and with what words. The handlers
// capture `this`, and the flags and parent commands are given addresses of members, so a copied or
// moved `Tree` would still point into the old one. `ran`, `got` and the flag values last as long
// as the object, which is why table tests build a new one for each case.
struct Tree {
  cli::Command root, group, sub, exact, hidden;
  bool flagB = false;
  std::string flagS;
  bool gFlag = false;
  std::string ran;
  std::vector<std::string> got;

  Tree() {
    root.Use = "kestro";
    root.Args = cli::ArgsRule::Root;
    root.Long = "Root long text.";
    root.RunE = [this](cli::Command&, const std::vector<std::string>& a) -> Err {
      ran = "root";
      got = a;
      return nullptr;
    };
    group.Use = "bprint";
    group.Aliases = {"blueprint"};
    group.Short = "Blueprint management";
    group.Args = cli::ArgsRule::Group;
    group.RunE = [this](cli::Command&, const std::vector<std::string>& a) -> Err {
      ran = "group";
      got = a;
      return nullptr;
    };
    // Declared on the group but also accepted after its subcommand, where help lists it under
    // "Global Flags".
    group.PersistentBoolVarP(&gFlag, "global", "g", false, "A persistent flag");
    sub.Use = "init";
    sub.Short = "Create new empty blueprint";
    sub.BoolVarP(&flagB, "private", "", true, "Private or not");
    sub.StringVarP(&flagS, "env", "e", "", "Environment slug");
    // `sub` sets no argument rule, so extra words still reach the handler and cause just a
    // warning.
    sub.RunE = [this](cli::Command&, const std::vector<std::string>& a) -> Err {
      ran = "init";
      got = a;
      return nullptr;
    };
    exact.Use = "install [blueprint] [flags]";
    exact.Short = "Deploy a blueprint";
    exact.Args = cli::ArgsRule::Exact;
    exact.ExactN = 1;
    exact.RunE = [this](cli::Command&, const std::vector<std::string>& a) -> Err {
      ran = "install";
      got = a;
      // Two ways to fail: a plain error is printed by `Execute` together with the usage, while one
      // wrapped by `Reported` still gives status 1 but prints nothing more.
      if (!a.empty() && a[0] == "fail") return model::New("it failed\n");
      if (!a.empty() && a[0] == "told") return model::Reported(model::New("already said"));
      return nullptr;
    };
    hidden.Use = "auto-update";
    hidden.Short = "Hidden one";
    // Hiding affects the help listing alone; the command still runs when named.
    hidden.Hidden = true;
    hidden.RunE = [this](cli::Command&, const std::vector<std::string>&) -> Err {
      ran = "hidden";
      return nullptr;
    };
    group.AddCommand(&sub);
    root.AddCommand(&group);
    root.AddCommand(&exact);
    root.AddCommand(&hidden);
  }
};

// Constructing a `CliRun` executes the command line, so the declaration is the action under test.
// Each run has its own streams, but changes made to `Tree` stay for the next run on it. `io`
// follows the streams because it is built from them.
struct CliRun {
  std::istringstream in;
  std::ostringstream out, err;
  term::IO io{in, out, err, false, false, false};
  cli::ExecResult res;
  CliRun(Tree& t, std::vector<std::string> args) { res = cli::Execute(t.root, args, io); }
};

}  // namespace

TEST(Cli, FindsCommandsThroughFlagsAndAliases) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
    std::vector<std::string> got;
  };
  // In "bprint -e prod init x" the search for the subcommand must skip "prod" as the value of
  // `-e`, although that flag belongs to `init` and not to `bprint`. After "--", "-pkg" is an
  // ordinary word.
  for (const Case& c : std::vector<Case>{
           {{"bprint", "init", "a", "b"}, "init", {"a", "b"}},
           {{"blueprint", "init"}, "init", {}},
           {{"bprint", "-e", "prod", "init", "x"}, "init", {"x"}},
           {{"bprint", "--env=prod", "init"}, "init", {}},
           {{"bprint"}, "group", {}},
           {{"install", "pkg"}, "install", {"pkg"}},
           {{"install", "--", "-pkg"}, "install", {"-pkg"}},
           {{"auto-update"}, "hidden", {}},
       }) {
    Tree t;
    CliRun r(t, c.args);
    EXPECT_EQ(r.res.status, 0) << r.err.str();
    EXPECT_EQ(t.ran, c.ran);
    EXPECT_EQ(t.got, c.got);
  }
}

TEST(Cli, FlagValuesAndPersistentFlags) {
  Tree t;
  // Covers a value after "=", a value joined to its letter, and a flag that the parent command
  // declares.
  CliRun r(t, {"bprint", "init", "--private=false", "-eprod", "-g"});
  ASSERT_EQ(r.res.status, 0) << r.err.str();
  EXPECT_FALSE(t.flagB);
  EXPECT_EQ(t.flagS, "prod");
  EXPECT_TRUE(t.gFlag);
  // The lookup uses the long name even though the flag was given by its letter.
  EXPECT_TRUE(t.sub.FlagChanged("env"));
}

TEST(Cli, FailuresAreReportedWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
    bool usage;
  };
  // An unknown word at the root matches no command and gets no usage text. The other failures
  // happen once a command is found and do show it, even when the handler itself returned the
  // error.
  for (const Case& c : std::vector<Case>{
           {{"nope"}, "Error: unknown command \"nope\" for \"kestro\"", false},
           {{"install"}, "Error: accepts 1 arg(s), received 0", true},
           {{"install", "a", "b"}, "Error: accepts 1 arg(s), received 2", true},
           {{"bprint", "init", "--bogus"}, "Error: unknown flag: --bogus", true},
           {{"bprint", "init", "-x"}, "Error: unknown shorthand flag: 'x' in -x", true},
           {{"bprint", "init", "--env"}, "Error: flag needs an argument: --env", true},
           {{"bprint", "init", "--private=maybe"},
            "Error: invalid argument \"maybe\" for \"--private\" flag: expected true or false",
            true},
           {{"install", "fail"}, "Error: it failed", true},
       }) {
    Tree t;
    CliRun r(t, c.args);
    EXPECT_EQ(r.res.status, 1);
    std::string e = r.err.str();
    // Compares the first line alone, since usage or a hint may follow it.
    EXPECT_EQ(e.substr(0, e.find('\n')), c.firstLine);
    EXPECT_EQ(e.find("Usage:") != std::string::npos, c.usage) << e;
    EXPECT_TRUE(r.out.str().empty());
  }
}

TEST(Cli, UnknownCommandSuggestsNearNames) {
  Tree t;
  CliRun r(t, {"instal"});
  // Here a pointer to `--help` takes the place of the usage text.
  EXPECT_EQ(r.err.str(),
            "Error: unknown command \"instal\" for \"kestro\"\n\nDid you mean this?\n\tinstall\n\n"
            "Run 'kestro --help' for usage.\n");
}

TEST(Cli, HelpLayout) {
  Tree t;
  CliRun r(t, {"bprint", "--help"});
  EXPECT_TRUE(r.res.helpOnly);
  EXPECT_EQ(t.ran, "");
  // Two usage lines appear because the group can run by itself and also has subcommands. The help
  // flag is listed although `Tree` does not declare it.
  EXPECT_EQ(r.out.str(),
            "Blueprint management\n\n"
            "Usage:\n  kestro bprint [flags]\n  kestro bprint [command]\n\n"
            "Aliases:\n  bprint, blueprint\n\n"
            "Available Commands:\n  init        Create new empty blueprint\n\n"
            "Flags:\n  -g, --global   A persistent flag\n  -h, --help     help for bprint\n\n"
            "Use \"kestro bprint [command] --help\" for more information about a command.\n");
  // The word "help" followed by a command path prints that command's page. A default is shown for
  // `--private`, which is true, but not for the empty `--env` or the false `--global`.
  CliRun sub(t, {"help", "bprint", "init"});
  EXPECT_EQ(sub.out.str(),
            "Create new empty blueprint\n\n"
            "Usage:\n  kestro bprint init [flags]\n\n"
            "Flags:\n  -e, --env string   Environment slug\n  -h, --help         help for init\n"
            "      --private      Private or not (default true)\n\n"
            "Global Flags:\n  -g, --global   A persistent flag\n");
}

TEST(Cli, RootHelpHidesHiddenCommandsAndListsHelp) {
  Tree t;
  CliRun r(t, {"help"});
  std::string o = r.out.str();
  // `Tree` adds no such command; the command code supplies it.
  EXPECT_NE(o.find("  help        Help about any command"), std::string::npos) << o;
  EXPECT_NE(o.find("  bprint      Blueprint management"), std::string::npos);
  EXPECT_EQ(o.find("auto-update"), std::string::npos);
  EXPECT_TRUE(r.res.helpOnly);
}

TEST(Cli, HelpFlagWinsOverArgumentCount) {
  Tree t;
  // `install` requires exactly one argument, so this would fail with status 1 if the count were
  // checked before the help flag.
  CliRun r(t, {"install", "--help"});
  EXPECT_EQ(r.res.status, 0);
  EXPECT_TRUE(r.res.helpOnly);
  EXPECT_EQ(t.ran, "");
}

TEST(Cli, UnknownWordForAGroupFailsWithSuggestionsAndTheGroupsHelp) {
  Tree t;
  // The group is called by its alias, yet the message gives its main name, "kestro bprint".
  CliRun r(t, {"blueprint", "inti"});
  EXPECT_EQ(r.res.status, 1);
  EXPECT_EQ(t.ran, "");
  EXPECT_TRUE(r.out.str().empty());
  EXPECT_EQ(r.err.str(), "Error: unknown command \"inti\" for \"kestro bprint\"\n\nDid you mean this?\n\tinit\n\n" +
                             t.group.HelpString());
  // With no near name, the whole suggestion block goes, including its blank lines, and the help
  // follows the error line directly.
  CliRun far(t, {"bprint", "zzzzzz"});
  EXPECT_EQ(far.res.status, 1);
  EXPECT_EQ(far.err.str(), "Error: unknown command \"zzzzzz\" for \"kestro bprint\"\n" + t.group.HelpString());
}

TEST(Cli, AReportedErrorFailsWithoutASecondReport) {
  Tree t;
  CliRun r(t, {"install", "told"});
  EXPECT_EQ(r.res.status, 1);
  EXPECT_EQ(r.err.str(), "");
}

TEST(Cli, IgnoredWordsAreNamedOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A boolean flag does not take the next word, so in "--private false x" both "false" and "x" are
  // left over, and the hint shows the form with "=". Commands with an exact argument count use
  // their words, so "install pkg" gives no warning.
  for (const Case& c : std::vector<Case>{
           {{"bprint", "init", "a"}, "Warning: ignoring argument \"a\": kestro bprint init takes no arguments.\n"},
           {{"bprint", "init", "--private", "false", "x"},
            "Warning: ignoring arguments \"false\", \"x\": kestro bprint init takes no arguments. To give a flag a "
            "value, write --private=false.\n"},
           {{"bprint", "init", "--private=false"}, ""},
           {{"install", "pkg"}, ""},
       }) {
    Tree t;
    CliRun r(t, c.args);
    // Ignored words are a warning and do not fail the command.
    EXPECT_EQ(r.res.status, 0);
    EXPECT_EQ(r.err.str(), c.err);
  }
  Tree t;
  // Says how many leading words the command makes use of, so the warning starts with the second
  // one.
  t.sub.ArgsUsed = 1;
  CliRun one(t, {"bprint", "init", "a", "b"});
  EXPECT_EQ(one.err.str(), "Warning: ignoring argument \"b\": kestro bprint init takes one argument.\n");
  // The warning does not shorten the list: the handler still receives both words.
  EXPECT_EQ(t.got, (std::vector<std::string>{"a", "b"}));
  // A value of -1 turns the warning off.
  t.sub.ArgsUsed = -1;
  CliRun all(t, {"bprint", "init", "a", "b"});
  EXPECT_EQ(all.err.str(), "");
}

// Every form of a flag token, against one set of flags: two short booleans,
// a boolean without a letter, and two value flags.
TEST(Cli, FlagTokenForms) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the flags that changed with their values, then "|" and the positional words; or the error
  };
  // In a group of letters, "=" belongs to the last one: "-ba=false" sets `bare` to true and `all`
  // to false. A value letter ends the group, so "-ap9" sets `all` and gives "9" to `port`. A lone
  // "-" and an empty word are positional.
  for (const Case& c : std::vector<Case>{
           {{"-p=1234"}, "port=1234 |"},
           {{"-p", "1234"}, "port=1234 |"},
           {{"-p1234"}, "port=1234 |"},
           {{"--port=1234"}, "port=1234 |"},
           {{"--port", "1234"}, "port=1234 |"},
           {{"--port="}, "port= |"},
           {{"-p="}, "port= |"},
           {{"-p=a=b"}, "port=a=b |"},
           {{"--port", "--all"}, "port=--all |"},  // a value flag takes the next word, whatever it is
           {{"-p", "-a"}, "port=-a |"},
           {{"-a"}, "all=true |"},
           {{"-a=false"}, "all=false |"},
           {{"-a=true"}, "all=true |"},
           {{"--all=false"}, "all=false |"},
           {{"--all=0"}, "all=false |"},
           {{"--all=T"}, "all=true |"},
           {{"-ab"}, "all=true bare=true |"},
           {{"-ba=false"}, "all=false bare=true |"},
           {{"-ap", "9"}, "all=true port=9 |"},
           {{"-ap9"}, "all=true port=9 |"},
           {{"-ap=9"}, "all=true port=9 |"},
           {{"-pab"}, "port=ab |"},                   // a value letter takes the rest of the word
           {{"--all", "false"}, "all=true | false"},  // a boolean's value only after "="
           {{"x", "-a", "y"}, "all=true | x y"},
           {{"-", "", "x"}, "| - . x"},
           {{"-p", "1", "-p", "2"}, "port=2 |"},  // the last one counts
           {{"--", "-a", "--port=3"}, "| -a --port=3"},
           {{"-a", "--", "--"}, "all=true | --"},
           {{"--private"}, "private=true |"},
           {{"-e", "prod"}, "env=prod |"},
           {{"--nope"}, "unknown flag: --nope"},
           {{"--nope=1"}, "unknown flag: --nope"},
           {{"-x"}, "unknown shorthand flag: 'x' in -x"},
           {{"-ax"}, "unknown shorthand flag: 'x' in -ax"},
           {{"-é"}, "unknown shorthand flag: 'é' in -é"},
           {{"---port"}, "bad flag syntax: ---port"},
           {{"--=1"}, "bad flag syntax: --=1"},
           {{"--port"}, "flag needs an argument: --port"},
           {{"-p"}, "flag needs an argument: 'p' in -p"},
           {{"-ap"}, "flag needs an argument: 'p' in -ap"},
           {{"-a=maybe"}, "invalid argument \"maybe\" for \"-a, --all\" flag: expected true or false"},
           {{"--private=yes"}, "invalid argument \"yes\" for \"--private\" flag: expected true or false"},
           {{"--all="}, "invalid argument \"\" for \"-a, --all\" flag: expected true or false"},
       }) {
    // Declared inside the loop because parsing writes through the pointers below, and a value left
    // from one row would spoil the next.
    bool all = false, bare = false, priv = false;
    // Starts out non-empty, so the "--port=" row shows that an explicit empty value replaces the
    // default.
    std::string port = "8989", env;
    cli::Flag fa{"all", "a", "", cli::Flag::Type::Bool, "false", &all};
    cli::Flag fb{"bare", "b", "", cli::Flag::Type::Bool, "false", &bare};
    // Has no letter, which is why its errors name "--private" alone while those for `all` name
    // "-a, --all".
    cli::Flag fpriv{"private", "", "", cli::Flag::Type::Bool, "false", &priv};
    // A string flag leaves the boolean pointer null and fills the string pointer instead; the
    // printing below relies on that to pick the value.
    cli::Flag fp{"port", "p", "", cli::Flag::Type::String, "8989", nullptr, &port};
    cli::Flag fe{"env", "e", "", cli::Flag::Type::String, "", nullptr, &env};
    cli::FlagParse r = cli::ParseFlags({&fa, &fb, &fpriv, &fp, &fe}, c.args);
    // When parsing fails, the message is the entire result, and neither flags nor words are
    // compared.
    std::string got = r.error;
    if (got.empty()) {
      // Prints in this fixed order, not in the order given, so "-ba" and "-ab" rows both list
      // `all` first.
      for (const cli::Flag* f : {&fa, &fb, &fp, &fe, &fpriv}) {
        // Changed means given on the command line, not different from the default: "--all=false"
        // repeats the default and is still printed.
        if (!f->changed) continue;
        got += f->name + "=" + (f->b ? (*f->b ? "true" : "false") : *f->s) + " ";
      }
      got += "|";
      // An empty word is shown as a dot, since it would otherwise vanish among the blanks.
      for (const auto& w : r.positional) got += " " + (w.empty() ? std::string(".") : w);
    }
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(got, c.want) << shown;
  }
}
