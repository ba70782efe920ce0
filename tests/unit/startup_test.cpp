// The start-up rules read from the process arguments: the program-name
// test, the version flag, help mode and the logo.
#include "commands/root/startup.hpp"

#include <gtest/gtest.h>

using kestro::commands::InHelpMode;
using kestro::commands::ProgramNamePasses;
using kestro::commands::ShowsLogo;
using kestro::commands::VersionFlagApplies;

// The name must be exactly "kestro", alone or after a last forward slash. A suffix, a capital
// letter, a trailing slash or a backslash path fails.
TEST(Startup, ProgramNameTest) {
  for (const char* ok : {"kestro", "./kestro", "/usr/local/bin/kestro", "bin/kestro", "a/b/c/kestro"}) {
    EXPECT_TRUE(ProgramNamePasses(ok)) << ok;
  }
  for (const char* bad : {"kestro.exe", "C:\\tools\\kestro", "kestro/", "./kestro2", "Kestro", "", "/kestro.bak"}) {
    EXPECT_FALSE(ProgramNamePasses(bad)) << bad;
  }
}

// Runs the three rules over the same argument lists, because they overlap: a bare "kestro"
// satisfies them all, while "kestro -v" is only a version request.
TEST(Startup, VersionFlagHelpModeAndLogo) {
  struct Case {
    std::vector<std::string> args;
    // Version and logo also depend on the program name, but help does not: "kestro.exe -h" is in
    // help mode without a logo. The logo goes with a bare call or a lone -h or --help, so "kestro
    // help" and "kestro install --help" give help without it.
    bool version, help, logo;
  };
  for (const Case& c : std::vector<Case>{
           {{"kestro"}, true, true, true},
           {{"kestro", "--version"}, true, false, false},
           {{"kestro", "-v"}, true, false, false},
           {{"/opt/bin/kestro", "-v"}, true, false, false},
           {{"kestro", "-v", "extra"}, false, false, false},
           {{"kestro", "version"}, false, false, false},
           {{"kestro.exe", "--version"}, false, false, false},
           {{"kestro.exe"}, false, true, false},
           {{"kestro", "--help"}, false, true, true},
           {{"kestro", "-h"}, false, true, true},
           {{"./kestro", "-h"}, false, true, true},
           {{"kestro", "help"}, false, true, false},
           {{"kestro", "install", "--help"}, false, true, false},
           {{"kestro", "bprint", "search", "help"}, false, true, false},
           {{"help"}, false, true, false},
           {{"kestro.exe", "-h"}, false, true, false},
           {{"kestro", "install", "x"}, false, false, false},
           {{"kestro", "--helpx"}, false, false, false},
       }) {
    // The arguments joined by spaces, so that a failed check names the command line it came from.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(VersionFlagApplies(c.args), c.version) << shown;
    EXPECT_EQ(InHelpMode(c.args), c.help) << shown;
    EXPECT_EQ(ShowsLogo(c.args), c.logo) << shown;
  }
}
