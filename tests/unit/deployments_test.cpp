#include "commands/cmdutil/tables.hpp"
#include "commands/install/messages.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace kestro::commands;
using kestro::commands::cmdutil::FormatClouds;
using kestro::commands::cmdutil::FormatEnvironments;
namespace bm = kestro::backend_model;

namespace {

// Takes the four columns and the two flags that choose the mark; the creation time is fixed
// because no expected table shows it.
bm::GetEnvironmentsResponse Env(std::string id, std::string name, std::string account, std::string slug, bool def,
                                bool active) {
  bm::GetEnvironmentsResponse e;
  e.Id = std::move(id);
  e.Name = std::move(name);
  e.CloudAccount = std::move(account);
  e.Slug = std::move(slug);
  e.IsDefault = def;
  e.IsActive = active;
  e.Created = "2026-01-01T00:00:00Z";
  return e;
}

TEST(DeploymentsTexts, EnvironmentTableOfTwoRecords) {
  std::string table =
      FormatEnvironments({Env("a1", "prod", "123", "prod", true, true), Env("b22", "dev", "", "dev", false, false)});
  EXPECT_EQ(table,
            "total 2\n"
            "a1    prod   123   prod   [DEFAULT]\n"
            "b22   dev          dev    [INACTIVE]\n"
            "\n");
}

TEST(DeploymentsTexts, EmptyTableAndMarks) {
  EXPECT_EQ(FormatEnvironments({}), "total 0\n\n");
  EXPECT_EQ(FormatClouds({}), "total 0\n\n");
  // Default wins over inactive; an active non-default record has no mark.
  EXPECT_EQ(FormatEnvironments({Env("x", "n", "c", "s", true, false), Env("y", "n", "c", "s", false, true)}),
            "total 2\nx   n   c   s   [DEFAULT]\ny   n   c   s   \n\n");
}

TEST(DeploymentsTexts, WidthsInBytesPaddingInCharacters) {
  // "ø" is two bytes: the column is 5 + 3 = 8 wide, and "prød" (4 characters) gets 4 spaces.
  std::string table =
      FormatEnvironments({Env("1", "prød", "9", "p", false, true), Env("2", "dev", "9", "d", false, true)});
  EXPECT_EQ(table, "total 2\n1   prød    9   p   \n2   dev     9   d   \n\n");
  // A stray byte is printed as the replacement character a terminal would
  // show for it, and measured as printed: "a\uFFFD" is four bytes and two
  // characters, so the column is 7 wide and the cell gets 5 blanks.
  EXPECT_EQ(FormatEnvironments({Env("1", "a\x80", "9", "p", false, true)}), "total 1\n1   a\uFFFD     9   p   \n\n");
  // A control character is printed in caret notation and measured so: "^[[2J"
  // for ESC [ 2 J, five bytes, eight wide.
  EXPECT_EQ(FormatEnvironments({Env("1", "\x1b[2J", "9", "p", false, true), Env("2", "dev", "9", "d", false, true)}),
            "total 2\n1   ^[[2J   9   p   \n2   dev     9   d   \n\n");
}

TEST(DeploymentsTexts, CloudTableLeavesNameOut) {
  bm::GetCloudsResponse c;
  c.Id = "c1";
  // Filled in so that its absence from the row proves the column is left out, not merely blank.
  c.Name = "not shown";
  c.CloudAccount = "1111";
  c.Slug = "main";
  c.AssumeRoleArn = "arn:x";
  c.IsActive = false;
  EXPECT_EQ(FormatClouds({c}), "total 1\nc1   1111   main   arn:x   [INACTIVE]\n\n");
}

TEST(DeploymentsTexts, InstallTexts) {
  EXPECT_EQ(buildWaitingForInputMessage("@o/p", "https://w", "bp"),
            "`@o/p` is ready, proceed installation? [Yn]\n  - Review Plan Page: https://w/plans/bp?view-only=true\n");
  EXPECT_EQ(buildCompletedMessage("@o/p", "https://w", "art", "bp", ""),
            "`@o/p` installed successfully.\n  - https://w/graph?artifact=art&blueprint=bp&environment=\n");
  EXPECT_EQ(buildFailedMessage("@o/p", "https://a", "bp"),
            "failed to install `@o/p`\n.  - Review installation log at https://a/plan/bp\n");
  bm::Deployments d;
  d.Total = 3;
  d.States = {{"queued", 1}, {"planned", 2}};
  EXPECT_EQ(buildProcessingMessage("@o/p", d), "Planning 3 deployments for `@o/p`:\n  -  2 planned\n  -  1 queued\n");
}

TEST(InstallPolling, IntervalBetweenTheFloorAndAnHour) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct {
    int64_t setting;
    int64_t ms;
  } cases[] = {
      {0, 1500},
      {-1, 1500},
      {std::numeric_limits<int64_t>::min(), 1500},
      {500, 1500},
      {1500, 1500},
      {3000, 3000},
      {3600000, 3600000},
      {3600001, 3600000},
      {9000000000000000, 3600000},
      {int64_t{1} << 62, 3600000},
      {kMax, 3600000},
  };
  for (const auto& c : cases) EXPECT_EQ(PollingInterval(c.setting).count(), c.ms) << c.setting;
}

}  // namespace
