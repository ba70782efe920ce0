// `update` in-process over the fake self-updater: the newest release beside
// the running version, the question and its answers, --auto.
#include <gtest/gtest.h>

#include "command_fakes.hpp"
#include "term/ask.hpp"

using namespace kestro;
using kestro::testing::Harness;

TEST(Update, ComparesTheNewestReleaseAndAsksBeforeUpdating) {
  const auto question = [](const std::string& tag) {
    return "kestro version " + tag + " is available. Do you want update? [yN] ";
  };
  struct Case {
    std::string name;
    Result<std::string> last;
    std::vector<std::string> flags;
    std::string input;
    Err updateError;
    int status;
    std::string out, err;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> looked = {"GetLastVersion"};
  const std::vector<std::string> updated = {"GetLastVersion", "UpdateToTheLastVersion /opt/bin/kestro"};
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"same", std::string("v1.2.5"), {}, "y\n", nullptr, 0, "Nothing to update\n", "", looked},
      {"newer, yes", std::string("v1.3.0"), {}, "y\n", nullptr, 0, question("v1.3.0") + "Updating.. \n", "", updated},
      // The running version above the newest release is offered the release too.
      {"older, yes", std::string("v1.2.4"), {}, "Y\n", nullptr, 0, question("v1.2.4") + "Updating.. \n", "",
       updated},
      // Enter keeps the program: the question's default is no.
      {"newer, enter", std::string("v1.3.0"), {}, "\n", nullptr, 1, question("v1.3.0"), "", looked},
      {"newer, yes spelled out", std::string("v1.3.0"), {}, "yes\n", nullptr, 1, question("v1.3.0"), "", looked},
      {"newer, end of input", std::string("v1.3.0"), {}, "", nullptr, 1, question("v1.3.0"),
       term::NoAnswer::Flag("--auto").Text(), looked},
      {"--auto", std::string("v1.3.0"), {"--auto"}, "", nullptr, 0,
       "kestro version v1.3.0 is available. Updating.. \n", "", updated},
      {"-a, same", std::string("v1.2.5"), {"-a"}, "", nullptr, 0, "Nothing to update\n", "", looked},
      // The updater prints its own failure; the run still fails.
      {"update fails", std::string("v1.3.0"), {"-a"}, "", model::New("Failed to save file"), 1,
       "kestro version v1.3.0 is available. Updating.. \n", "", updated},
      {"no releases", Fail(model::New("no release versions found")), {}, "y\n", nullptr, 1,
       "error getting last version: no release versions found\n", "", looked},
  };
  // clang-format on
  for (const Case& k : cases) {
    Harness h(k.input);
    h.conf.Version = "1.2.5";
    h.c.osArgs = {"/opt/bin/kestro", "update"};
    h.release->last = k.last;
    h.release->updateError = k.updateError;
    std::vector<std::string> args = {"update"};
    args.insert(args.end(), k.flags.begin(), k.flags.end());
    EXPECT_EQ(h.Run(args), k.status) << k.name;
    EXPECT_EQ(h.Out(), k.out) << k.name;
    EXPECT_EQ(h.ErrText(), k.err) << k.name;
    EXPECT_EQ(h.release->calls, k.calls) << k.name;
    EXPECT_TRUE(h.backend->calls.empty()) << k.name;
    EXPECT_EQ(h.auth->calls, 0) << k.name << ": no sign-in needed";
  }
}
