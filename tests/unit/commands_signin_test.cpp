// login, whoami and logout in-process: the stored token, KESTRO_TOKEN, an
// expired token, the sign-in offer and what declining it leaves undone,
// over the fake browser, callback server and clock.
#include <gtest/gtest.h>

#include "command_fakes.hpp"
#include "config_manager/document.hpp"
#include "term/ask.hpp"

using namespace kestro;
using namespace std::chrono_literals;
using kestro::testing::Harness;
using kestro::testing::Home;

namespace {

const char* kExpired = "Token is not valid: Access token is expired ";
const char* kPage = "https://app.example/cli-sign-in?port=8989";
const std::string kOpenLine = std::string("To sign in, open this address in a browser: ") + kPage + "\n";

nlohmann::json Settings(const Home& home) {
  auto doc = config_manager::ParseYAMLDocument(home.Read());
  return doc ? *doc : nlohmann::json();
}

}  // namespace

TEST(Login, OpensTheSignInPageAndWaitsForTheHandOver) {
  Home home;
  Harness h;
  h.c.osArgs = {"./kestro", "login"};
  h.SignInOnOpen("user-1");
  ASSERT_EQ(h.Run({"login"}), 0) << h.ErrText();
  // The callback server confirms the sign-in; login itself prints nothing.
  EXPECT_EQ(h.Out(), "");
  EXPECT_EQ(h.ErrText(), kOpenLine);
  EXPECT_EQ(h.browser->URLs(), std::vector<std::string>{kPage});
  // The release check runs first, with the program's path as invoked.
  EXPECT_EQ(h.release->calls, std::vector<std::string>{"ValidateLastVersion ./kestro"});
}

TEST(Login, EndsWithoutWaitingWhenNoSignInCanComplete) {
  struct Case {
    std::string name;
    std::string runToken;
    Err listen;
    std::string out, err;
    bool opened, checked;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      // The variable stands in for the stored sign-in: nothing to sign in to.
      {"KESTRO_TOKEN", "Bearer ci.token", nullptr, "",
       "☓ KESTRO_TOKEN is set, so this run signs in with it: unset KESTRO_TOKEN to sign in with `kestro login`.\n",
       false, false},
      {"port taken", "", std::make_shared<api::ListenError>("8989", "bind: address already in use"),
       "☓ The sign-in can't complete: kestro could not listen for it on port 8989 (bind: address already in use). "
       "Free the port, or choose another one with `kestro update-port --port <port>` and sign in again.\n",
       kOpenLine, true, true},
  };
  // clang-format on
  for (const Case& k : cases) {
    Home home;
    Harness h;
    h.conf.Services.RunToken = k.runToken;
    h.server->result = k.listen;
    EXPECT_EQ(h.Run({"login"}), 1) << k.name;
    EXPECT_EQ(h.Out(), k.out) << k.name;
    if (k.opened) {
      // The page opens on a thread of its own: it may or may not have by now.
      EXPECT_EQ(h.ErrText().substr(0, k.err.size()), h.ErrText().empty() ? "" : k.err) << k.name;
    } else {
      EXPECT_EQ(h.ErrText(), k.err) << k.name;
      EXPECT_TRUE(h.browser->URLs().empty()) << k.name;
      EXPECT_EQ(h.server->calls, 0) << k.name;
    }
    EXPECT_EQ(!h.release->calls.empty(), k.checked) << k.name;
  }
}

// whoami by where the sign-in comes from and what the user answers to the
// offer: what is shown, and that a declined or unanswered offer opens no
// page, starts no server and waits for nothing.
TEST(WhoAmI, ShowsTheUserOrOffersASignIn) {
  const std::string nobody = "Nobody's signed in. Do you want to? [Yn] ";
  const std::string expired = "Your token expired. Do you want to refresh it? [Yn] ";
  struct Case {
    std::string name;
    std::string stored;    // the settings file
    std::string runToken;  // KESTRO_TOKEN as an authorization value
    std::string validate;  // the verifier's refusal; empty: valid
    std::string input;
    int status;
    std::string out, err;
    bool signIn;  // the page was opened and the sign-in waited for
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"stored token", "token: t\nuserid: u1\n", "", "", "", 0, "You're identified as u1.\n", "", false},
      {"KESTRO_TOKEN", "", "Bearer ci", "", "", 0, "You're identified as u1 (from KESTRO_TOKEN).\n", "", false},
      {"KESTRO_TOKEN refused", "token: t\n", "Bearer ci", kExpired, "y\n", 1, "",
       "☓ KESTRO_TOKEN was refused (Token is not valid: Access token is expired): set it to a valid sign-in token, "
       "or unset it to use the stored sign-in.\n",
       false},
      {"nobody, declined", "", "", "", "n\n", 1, nobody, "", false},
      {"nobody, end of input", "", "", "", "", 1, nobody, term::NoAnswer::SignIn().Text(), false},
      {"nobody, accepted", "", "", "Token not found. ", "\n", 0, nobody + "You're identified as u2.\n", kOpenLine,
       true},
      {"expired, declined", "token: t\n", "", kExpired, "no\n", 1, expired, "", false},
      {"expired, end of input", "token: t\n", "", kExpired, "", 1, expired, term::NoAnswer::SignIn().Text(), false},
      {"expired, accepted", "token: t\n", "", kExpired, "y\n", 0, expired + "You're identified as u2.\n", kOpenLine,
       true},
  };
  // clang-format on
  for (const Case& k : cases) {
    Home home;
    if (!k.stored.empty()) home.Store(k.stored);
    Harness h(k.input);
    h.conf.SetUserID("u1");
    h.conf.Services.RunToken = k.runToken;
    h.auth->Set(k.validate);
    h.SignInOnOpen("u2");
    EXPECT_EQ(h.Run({"whoami"}), k.status) << k.name;
    EXPECT_EQ(h.Out(), k.out) << k.name;
    EXPECT_EQ(h.ErrText(), k.err) << k.name;
    if (k.signIn) {
      EXPECT_EQ(h.browser->URLs(), std::vector<std::string>{kPage}) << k.name;
      // The new token is asked for once a second until it verifies.
      auto pauses = h.clock.Pauses();
      EXPECT_FALSE(pauses.empty()) << k.name;
      EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 1000ms), static_cast<long>(pauses.size())) << k.name;
    } else {
      EXPECT_TRUE(h.browser->URLs().empty()) << k.name;
      EXPECT_EQ(h.server->calls, 0) << k.name;
      EXPECT_TRUE(h.clock.Pauses().empty()) << k.name;
    }
    EXPECT_TRUE(h.backend->calls.empty()) << k.name;
  }
}

// logout clears the stored sign-in and nothing else; it cannot clear
// KESTRO_TOKEN and says so, leaving the file as it was.
TEST(Logout, ClearsTheStoredSignInOnly) {
  struct Case {
    std::string name, stored, runToken;
    int status;
    std::string out, err;
    bool cleared;
  };
  const std::string stored = "port: \"1234\"\ntelemetry: false\ntoken: t\nuserid: u1\n";
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"signed in", stored, "", 0, "✓ Logged out successfully.\n", "", true},
      {"signed out", "telemetry: false\n", "", 0, "✓ You are currently logged out.\n", "", false},
      {"KESTRO_TOKEN", stored, "Bearer ci", 1, "",
       "☓ The sign-in comes from KESTRO_TOKEN, which kestro can't remove: unset KESTRO_TOKEN to sign out. The "
       "stored sign-in is left as it is.\n",
       false},
  };
  // clang-format on
  for (const Case& k : cases) {
    Home home;
    home.Store(k.stored);
    Harness h;
    h.conf.Services.RunToken = k.runToken;
    EXPECT_EQ(h.Run({"logout"}), k.status) << k.name;
    EXPECT_EQ(h.Out(), k.out) << k.name;
    EXPECT_EQ(h.ErrText(), k.err) << k.name;
    nlohmann::json after = Settings(home);
    if (k.cleared) {
      EXPECT_EQ(after.value("token", nlohmann::json()), "") << k.name;
      EXPECT_EQ(after.value("userid", nlohmann::json()), "") << k.name;
      EXPECT_EQ(after.value("telemetry", nlohmann::json()), false) << k.name;
      EXPECT_EQ(after.value("port", nlohmann::json()), "1234") << k.name;
    } else {
      EXPECT_EQ(home.Read(), k.stored) << k.name;
    }
  }
}
