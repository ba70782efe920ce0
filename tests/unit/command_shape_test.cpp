// The shape every command is built in: NewCmd… binds the flags into the
// command's options record, and the run function it is given (a test's, in
// place of the command's own) gets that record with the arguments parsed.
#include <gtest/gtest.h>

#include "command_fakes.hpp"
#include "commands/bprint/bprint.hpp"
#include "commands/env/env.hpp"
#include "commands/install/install.hpp"

namespace {

using kestro::Err;
namespace cmdutil = kestro::commands::cmdutil;

TEST(CommandShape, TheRunFunctionGetsTheParsedOptionsAndNothingRunsBeforeIt) {
  kestro::testing::Harness h;
  kestro::cli::Command root;
  root.Use = "kestro";

  kestro::cli::Command install;
  std::vector<kestro::commands::installcmd::InstallOptions> seen;
  kestro::commands::installcmd::NewCmdInstall(install, h.c, [&](auto& opts) -> Err {
    seen.push_back(opts);
    return nullptr;
  });
  kestro::cli::Command add;
  std::vector<kestro::commands::bprintcmd::AddOptions> added;
  kestro::commands::bprintcmd::NewCmdAdd(add, h.c, [&](auto& opts) -> Err {
    added.push_back(opts);
    return nullptr;
  });
  kestro::cli::Command disable;
  std::vector<kestro::commands::envcmd::DisableOptions> disabled;
  kestro::commands::envcmd::NewCmdDisable(disable, h.c, [&](auto& opts) -> Err {
    disabled.push_back(opts);
    return kestro::model::New("refused by the test");
  });
  root.AddCommand(&install);
  root.AddCommand(&add);
  root.AddCommand(&disable);

  EXPECT_EQ(
      kestro::cli::Execute(root, {"install", "@acme/db@1.2.3", "-e", "prod", "--props={\"a\":1}", "-y", "--json"}, h.io)
          .status,
      0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].f, &h.c);
  EXPECT_EQ(seen[0].args, std::vector<std::string>{"@acme/db@1.2.3"});
  EXPECT_EQ(seen[0].env, "prod");
  EXPECT_EQ(seen[0].props, "{\"a\":1}");
  EXPECT_EQ(seen[0].propsFile, "");
  EXPECT_TRUE(seen[0].yes);
  EXPECT_TRUE(seen[0].json);

  EXPECT_EQ(kestro::cli::Execute(root, {"add", "pkg", "--props-file", "p.yaml"}, h.io).status, 0);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].args, std::vector<std::string>{"pkg"});
  EXPECT_EQ(added[0].propsFile, "p.yaml");

  // What the run function returns is the command's outcome; the parser's
  // rules still come first (an argument count refused never reaches it).
  EXPECT_EQ(kestro::cli::Execute(root, {"disable", "--slug", "dev", "--yes"}, h.io).status, 1);
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].slug, "dev");
  EXPECT_TRUE(disabled[0].yesLong);
  EXPECT_FALSE(disabled[0].yes);
  EXPECT_EQ(kestro::cli::Execute(root, {"add"}, h.io).status, 1);
  EXPECT_EQ(added.size(), 1u);
  // Nothing of the commands' own ran: no start record, no platform call.
  EXPECT_TRUE(h.Records("kestro install command").empty());
  EXPECT_TRUE(h.backend->calls.empty());
}

}  // namespace
