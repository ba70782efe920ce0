// The sign-in gate and the shared parsing helpers, run against fakes of the
// token verifier, the browser and the callback server with captured I/O.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_fakes.hpp"
#include "commands/root/command.hpp"
#include "result_assert.hpp"
#include "term/ask.hpp"

using kestro::ErrOf;
using kestro::testing::Took;

namespace fs = std::filesystem;
using namespace kestro;
using namespace std::chrono_literals;

namespace {

using kestro::testing::FakeAuth;

// Records the opened address; "hands the token over" by making the fake
// verifier succeed, as the callback server does by storing the token.
class FakeBrowser : public browser::IBrowser {
 public:
  // While this is null, opening an address signs nobody in, so the gate's later polls keep getting
  // the refusal the test set. Tests that want the sign-in to succeed point it at the Gate's own
  // verifier.
  FakeAuth* auth = nullptr;
  // When set, OpenURL still records the address but returns this error and leaves the verifier
  // untouched.
  Err fail;
  // Guards urls, which the sign-in flow's thread appends to while the test thread waits in
  // WaitURLs.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> urls;
  Err OpenURL(const std::string& url) override {
    // The hand-over comes first: whoever sees the address opened sees the
    // token stored.
    if (!fail && auth) auth->Set("");
    {
      std::lock_guard<std::mutex> lk(mu);
      urls.push_back(url);
    }
    // Notified after the lock's block has closed, so a woken waiter doesn't run straight into a
    // mutex still held here.
    cv.notify_all();
    return fail;
  }
  // Waits until at least n addresses were opened, but no longer than five seconds, then returns a
  // copy of whatever is there. A timeout isn't reported, so a caller that needs the addresses must
  // check the size first.
  std::vector<std::string> WaitURLs(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, 5s, [&] { return urls.size() >= n; });
    return urls;
  }
};

// Returns from ListenAndServe at once instead of serving, with the outcome the test chose: null, a
// ListenError or an AlreadyServingError. The counters are atomic because the call comes from a
// thread of the sign-in flow.
class FakeServer : public api::IAPIServer {
 public:
  Err result;
  std::atomic<int> calls{0};
  // Set after calls is raised, so calls above zero with done still false means a call is under
  // way. The Gate destructor waits for that state to end.
  std::atomic<bool> done{false};
  Err ListenAndServe() override {
    ++calls;
    done = true;
    return result;
  }
};

// Keeps the properties alone; the event name and the second argument are dropped, so tests can
// check just what was sent in props.
class FakeTelemetry : public telemetry::IClient {
 public:
  std::mutex mu;
  std::vector<nlohmann::json> events;
  Err Track(const std::string& event, const std::string&, const nlohmann::json& props) override {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(props);
    return nullptr;
  }
};

// The harness with a fake browser, callback server and telemetry client.
struct Gate : kestro::testing::Harness {
  FakeBrowser* browser;
  FakeServer* server;
  FakeTelemetry* telemetry;

  // The input is the whole of standard input: "\n" is a user pressing Enter, "" is an input
  // already closed. The port carries its leading colon here, while the sign-in address is expected
  // to have the bare number, as in "?port=8989".
  explicit Gate(const std::string& input) : Harness(input) {
    conf.ServerPort = ":8989";
    conf.LoginCommandConfig.RedirectUrl = "http://127.0.0.1:1/cli-sign-in";
    // This is the port that ends up in the sign-in address: the LoginFlow test changes it alone to
    // ":9090" and expects "port=9090", with conf.ServerPort left at ":8989".
    c.port = ":8989";
    browser = kestro::testing::Install<FakeBrowser>(c.browser);
    server = kestro::testing::Install<FakeServer>(c.apiServer);
    telemetry = kestro::testing::Install<FakeTelemetry>(c.client);
  }
  // A destructor body runs before the members and the Harness base are destroyed, so the context
  // still exists while this waits. The loop passes at once if the server was never called, and
  // gives up after 200 rounds of 10 ms, two seconds in all.
  ~Gate() {
    // The sign-in flow's threads point at the context: let them finish.
    for (int i = 0; i < 200 && !(server->calls == 0 || server->done); ++i) std::this_thread::sleep_for(10ms);
    // The server sets done before it returns, so its calling thread still has the result to handle
    // when the loop above ends.
    std::this_thread::sleep_for(50ms);
  }
};

// The space at the end is part of the text, as in the wrapping format "Token is not valid: {} ".
// Tests that expect the reason inside brackets cut it off.
const char* kExpired = "Token is not valid: Access token is expired ";
const char* kIdentity = "Can't determine user identity. Use `kestro login` to associate CLI with an identity.\n";
const char* kQuestion = "Your access token expired. Do you want to refresh it? [Yn] ";

}  // namespace

// The verifier is left at its default, which accepts. With no input to read and no output
// expected, a question asked by mistake would show up in Out().
TEST(AuthMiddleware, ValidTokenPassesSilently) {
  Gate g("");
  EXPECT_EQ(g.c.AuthMiddleware("kestro install"), nullptr);
  EXPECT_EQ(g.Out(), "");
  EXPECT_TRUE(g.telemetry->events.empty());
  EXPECT_EQ(g.server->calls, 0);
}

TEST(AuthMiddleware, MissingOrInvalidTokenAsksForLogin) {
  for (std::string failure : {"Token not found in environment configuration. ", "Failed to read config. ",
                              "Token is not valid: crypto/rsa: verification error "}) {
    Gate g("");
    g.auth->Set(failure);
    Err e = g.c.AuthMiddleware("kestro environment ls");
    ASSERT_NE(e, nullptr) << failure;
    EXPECT_EQ(e->Error(), "no token");
    EXPECT_EQ(g.Out(), kIdentity);
    // Read straight after the gate returns and without the lock, so the event has to be tracked
    // before AuthMiddleware comes back, not later from another thread.
    ASSERT_EQ(g.telemetry->events.size(), 1u);
    EXPECT_EQ(g.telemetry->events[0]["command"], "kestro environment ls");
    EXPECT_EQ(g.telemetry->events[0]["error"], "Unable to locate access token.");
    EXPECT_EQ(g.server->calls, 0) << "no sign-in is started";
  }
}

TEST(AuthMiddleware, ExpiredTokenAnsweredWithEmptyLineSignsInAndContinues) {
  Gate g("\n");
  g.auth->Set(kExpired);
  g.browser->auth = g.auth;  // the hand-over makes the next poll succeed
  std::vector<std::chrono::milliseconds> pauses;
  // Replaces the real pause. Returning true lets the polling go on, false ends it. Waiting for the
  // address here puts the hand-over before the next poll; without it the poll could run first, and
  // there would be a second pause and a third verifier call.
  g.c.ctx.SetSleeper([&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    g.browser->WaitURLs(1);  // the user signs in during the pause
    return true;
  });
  EXPECT_EQ(g.c.AuthMiddleware("kestro install"), nullptr);
  EXPECT_EQ(g.Out(), kQuestion);
  auto urls = g.browser->WaitURLs(1);
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0], "http://127.0.0.1:1/cli-sign-in?port=8989");
  // The first call gets the expiry that leads to the question, the second comes after the single
  // pause and succeeds.
  EXPECT_EQ(g.auth->calls, 2);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{1000ms}) << "the gate polls once a second";
  EXPECT_TRUE(g.telemetry->events.empty());
}

TEST(AuthMiddleware, ExpiredTokenAnswers) {
  struct Case {
    std::string input;
    bool signIn;
  };
  // The gate reads answers as YesRule::YOrEnter does: blanks around the answer and the case of a
  // single y don't matter, but "yes" is a refusal. Enter alone is covered by the test above.
  for (const Case& k : std::vector<Case>{
           {"y\n", true}, {"  Y  \n", true}, {"yes\n", false}, {"n\n", false}, {"no\n", false}, {"YES\n", false}}) {
    Gate g(k.input);
    g.auth->Set(kExpired);
    g.browser->auth = g.auth;
    Err e = g.c.AuthMiddleware("kestro install");
    if (k.signIn) {
      EXPECT_EQ(e, nullptr) << k.input;
    } else {
      ASSERT_NE(e, nullptr) << k.input;
      EXPECT_EQ(e->Error(), "aborted");
      EXPECT_TRUE(g.browser->urls.empty());
      EXPECT_EQ(g.server->calls, 0);
    }
    EXPECT_EQ(g.Out(), kQuestion);
  }
}

TEST(AuthMiddleware, NoAnswerToTheExpiredTokenQuestionStartsNoSignIn) {
  // Standard input closed, or its piped answers used up: nobody said yes.
  Gate g("");
  g.auth->Set(kExpired);
  g.browser->auth = g.auth;
  Err e = g.c.AuthMiddleware("kestro install");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "aborted");
  EXPECT_EQ(g.Out(), kQuestion);
  EXPECT_EQ(g.ErrText(), term::NoAnswer::SignIn().Text());
  EXPECT_TRUE(g.browser->urls.empty());
  EXPECT_EQ(g.server->calls, 0);
  EXPECT_EQ(g.auth->calls, 1) << "no wait, no poll";
}

TEST(AuthMiddleware, ARefusedRunTokenIsNamedAndNothingIsOffered) {
  // Whatever the reason, expiry included: a new browser sign-in would not
  // take the variable's place.
  for (std::string failure :
       {std::string(kExpired), std::string("Token is not valid: crypto/rsa: verification error ")}) {
    // The input would say yes if a question were asked, so the checks below on the browser and
    // server would catch an offer made despite the run token.
    Gate g("y\n");
    g.conf.Services.RunToken = "Bearer ci.token";
    g.auth->Set(failure);
    Err e = g.c.AuthMiddleware("kestro environment ls");
    ASSERT_NE(e, nullptr) << failure;
    EXPECT_EQ(g.Out(), "") << failure;
    // Drops the last character of the reason, its trailing space, so the bracket closes right
    // after the text: "(Token is not valid: Access token is expired)".
    EXPECT_EQ(g.ErrText(), "☓ KESTRO_TOKEN was refused (" + failure.substr(0, failure.size() - 1) +
                               "): set it to a valid sign-in token, or unset it to use the stored sign-in.\n");
    EXPECT_TRUE(g.telemetry->events.empty());
    EXPECT_EQ(g.server->calls, 0);
    EXPECT_TRUE(g.browser->urls.empty());
  }
}

TEST(AuthMiddleware, WaitEndsWithTheContext) {
  Gate g("\n");
  g.auth->Set(kExpired);
  // The process is told to stop during the first pause.
  g.c.ctx.SetSleeper([&](std::chrono::milliseconds) {
    g.c.ctx.Cancel();
    // Done() is true after the cancel, so this returns false, as a real sleep cut short would. The
    // gate must then stop with "ctx done" instead of polling again.
    return !g.c.ctx.Done();
  });
  Err e = g.c.AuthMiddleware("kestro install");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "ctx done");
  EXPECT_EQ(g.auth->calls, 1) << "no poll after the end";
}

TEST(Context, CancelEndsASleep) {
  model::Context ctx;
  // Before or during the wait, the cancel ends it; the hour is never waited out.
  std::thread cancel([&] { ctx.Cancel(); });
  EXPECT_FALSE(ctx.Sleep(std::chrono::hours(1)));
  cancel.join();
  // The context stays cancelled, so a later sleep returns false without waiting.
  EXPECT_FALSE(ctx.Sleep(std::chrono::hours(1)));
}

// The browser has no verifier to hand a token to, so the server's error is what ends the wait. The
// caller gets the same "ctx done" as after a cancel; the reason reaches the user through the
// printed message.
TEST(AuthMiddleware, PortInUseEndsTheWaitWithAMessage) {
  Gate g("\n");
  g.auth->Set(kExpired);
  g.server->result =
      std::make_shared<api::ListenError>("8989", "listen tcp 127.0.0.1:8989: bind: address already in use");
  Err e = g.c.AuthMiddleware("kestro install");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "ctx done");
  std::string out = g.Out();
  EXPECT_NE(out.find("port 8989"), std::string::npos) << out;
  EXPECT_NE(out.find("kestro update-port"), std::string::npos) << out;
  EXPECT_NE(out.find("address already in use"), std::string::npos) << out;
}

TEST(AuthMiddleware, SecondSignInWhileServingKeepsWaiting) {
  Gate g("\n");
  g.auth->Set(kExpired);
  g.browser->auth = g.auth;
  // Unlike a ListenError, this result must not cancel the wait or print anything: a server is
  // already running and can take the token, so the gate goes on polling until the browser's
  // hand-over.
  g.server->result = std::make_shared<api::AlreadyServingError>();
  EXPECT_EQ(g.c.AuthMiddleware("kestro install"), nullptr);
  EXPECT_EQ(g.Out(), kQuestion);
}

TEST(LoginFlow, BrowserFailurePrintsTheAddress) {
  Gate g("");
  g.c.port = ":9090";
  g.browser->fail = model::New("exec: \"nope\": executable file not found in $PATH");
  g.c.loginFlow();
  g.browser->WaitURLs(1);
  // The flow prints from its own thread, so the test polls up to a second for a second line break.
  // With no line break yet, the inner find gives npos, and npos + 1 wraps to 0, so the outer
  // search starts at the beginning and fails as well.
  for (int i = 0; i < 100 && g.Out().find("\n", g.Out().find("\n") + 1) == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(g.Out(),
            "Error open redirect url in browser exec: \"nope\": executable file not found in $PATH\n"
            "Open this address in your browser to sign in: http://127.0.0.1:1/cli-sign-in?port=9090\n");
}

namespace {

// Points HOME at an empty directory for the length of a test, so settings looked up through it
// aren't those of the person running the tests.
class PropsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directory.
    dir = fs::temp_directory_path() / ("kestro-props-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / ".kestro");
    // getenv gives null when HOME is unset, and a std::string can't be built from null. The value
    // is copied now because setenv may invalidate the pointer.
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", dir.c_str(), 1);
    // Callers have read the user settings before, which fixes the store's
    // document type to YAML.
    config_manager::EnvConfig env;
    ASSERT_TRUE(Took(g.c.cfgManager->ReadEnvConfig(), env));
  }
  // GoogleTest calls this even when the ASSERT in SetUp has failed, so HOME is put back in that
  // case too.
  void TearDown() override {
    setenv("HOME", oldHome.c_str(), 1);
    fs::remove_all(dir);
  }
  std::string Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is handed to a reader.
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
  Gate g{""};
  fs::path dir;
  std::string oldHome;
};

// The leading line break follows the one that ends the cause, which makes the blank third line of
// the four: heading, cause, blank, expectation.
const char* kJSONFailureTail = "\nExpecting 'STRING', 'NUMBER', 'NULL', 'TRUE', 'FALSE', '{', '[', got 'undefined'\n";

}  // namespace

TEST_F(PropsTest, BothEmptyGiveAnEmptyMap) {
  nlohmann::json m;
  EXPECT_TRUE(Took(g.c.getProperties("", ""), m));
  // A default json value is null, not an object, so this also shows that the result was really
  // assigned.
  EXPECT_EQ(m, nlohmann::json::object());
}

TEST_F(PropsTest, FileKeysAreLowerCasedAtEveryLevelAndJSONKeysKeepTheirCase) {
  std::string f = Write("props.yaml", "DbName: main\nNested:\n  InnerKey: 3\nlist: [1, two]\n");
  nlohmann::json m;
  ASSERT_TRUE(Took(g.c.getProperties(f, R"({"DbName": "other", "Extra": true})"), m));
  EXPECT_EQ(m["dbname"], "main");
  EXPECT_EQ(m["DbName"], "other");
  EXPECT_EQ(m["nested"]["innerkey"], 3);
  EXPECT_EQ(m["list"], nlohmann::json::parse(R"([1, "two"])"));
  EXPECT_EQ(m["Extra"], true);
  // File and JSON keys are merged without folding case between them: dbname, nested and list come
  // from the file, DbName and Extra from the JSON text.
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(g.Out(), "");
}

TEST_F(PropsTest, JSONFileReadAsYAMLAndJSONReplacesSameKey) {
  std::string f = Write("props.json", R"({"size": 10, "name": "a"})");
  nlohmann::json m;
  // Here the keys are spelled alike in both sources, so they do collide: size goes from 10 to 20,
  // and name, absent from the JSON text, survives from the file.
  ASSERT_TRUE(Took(g.c.getProperties(f, R"({"size": 20})"), m));
  EXPECT_EQ(m, nlohmann::json::parse(R"({"size": 20, "name": "a"})"));
}

TEST_F(PropsTest, UnreadableFile) {
  fs::create_directories(dir / "folder.yaml");
  // 120 nested lists, well past the limit of 100 levels named in the expected error.
  const std::string deep = "x: " + std::string(120, '[') + std::string(120, ']') + "\n";
  struct Case {
    std::string path, cause;
  };
  for (const Case& c : std::vector<Case>{
           {(dir / "missing.yaml").string(), "open " + (dir / "missing.yaml").string() + ": no such file or directory"},
           // A folder is a read error, not an empty property file.
           {(dir / "folder.yaml").string(), "read " + (dir / "folder.yaml").string() + ": is a directory"},
           // Which file does not parse is named.
           {Write("cyclic.yaml", "x: &a {y: *a}\n"),
            (dir / "cyclic.yaml").string() +
                ": While parsing config: yaml: an alias refers to a node that contains it (a recursive alias)"},
           {Write("deep.yaml", deep),
            (dir / "deep.yaml").string() +
                ": While parsing config: yaml: the document is nested deeper than 100 levels"},
       }) {
    // A failure hands back no properties at all, not a partial map.
    auto props = g.c.getProperties(c.path, R"({"a": 1})");
    ASSERT_FALSE(props) << c.path;
    EXPECT_EQ(props.error()->Error(), "error reading props file: " + c.cause);
  }
  EXPECT_EQ(g.Out(), "");
}

TEST_F(PropsTest, JSONTextThatIsNoObjectPrintsTheFourLines) {
  std::string f = Write("props.yaml", "keep: 1\n");
  struct Case {
    std::string text, cause;  // the cause as the user reads it
  };
  // Lines and columns count from 1. In the two-line case the second line starts with a blank, the
  // quoted b takes columns 2 to 4, the colon 5 and a blank 6, so 'tru' begins at column 7.
  for (const Case& c : std::vector<Case>{
           {"[1, 2]", "expected a JSON object, got an array"},
           {"\"text\"", "expected a JSON object, got a text"},
           {"{\"a\": ", "invalid JSON: the text ends too early"},
           {"{bad", "invalid JSON at line 1, column 2: unexpected 'bad'"},
           {"{\"a\": 1,\n \"b\": tru}", "invalid JSON at line 2, column 7: unexpected 'tru'"},
           {std::string(101, '[') + std::string(101, ']'), "invalid JSON: nested deeper than 100 levels"},
       }) {
    const std::string& text = c.text;
    // A new Gate for each case keeps the output of earlier cases out of Out(). SetUp prepared just
    // the fixture's own g, so the settings have to be read again here.
    Gate fresh("");
    config_manager::EnvConfig env;
    ASSERT_TRUE(Took(fresh.c.cfgManager->ReadEnvConfig(), env));
    Err e = ErrOf(fresh.c.getProperties(f, text));
    ASSERT_NE(e, nullptr) << text;
    // rfind from position 0 can match nowhere but at the start, so this tests for a prefix.
    EXPECT_EQ(e->Error().rfind("unmarshalling props JSON: ", 0), 0u) << e->Error();
    std::string out = fresh.Out();
    std::string cause = e->Error().substr(std::string("unmarshalling props JSON: ").size());
    EXPECT_EQ(cause, c.cause);
    EXPECT_EQ(out, "☓ failed to parse provided props JSON:\n  " + cause + "\n" + kJSONFailureTail) << text;
  }
}

TEST(CheckPackageVersion, Table) {
  // The split above never fails; this says when the part after the last "@"
  // was meant as a version and is none.
  struct Case {
    std::string ref, error;  // "": no error
  };
  // What follows the last "@" counts as a version unless it contains a "/", which makes that "@"
  // part of an owner. So "@velakestro/postgres" passes, while "@velakestro/postgres@latest" is
  // judged on "latest".
  for (const Case& k : std::vector<Case>{
           {"postgres", ""},
           {"postgres@1.2.3", ""},
           {"@velakestro/postgres", ""},  // the owner's "@"
           {"@velakestro/postgres@10.0.1", ""},
           {"user@example.com/postgres", ""},  // an owner with "@", then "/"
           {"@1.2.3", ""},
           {"", ""},
           {"postgres@abc", "invalid version `abc` in `postgres@abc`: a version is three numbers, such as 1.2.3"},
           {"postgres@1.0", "invalid version `1.0` in `postgres@1.0`: a version is three numbers, such as 1.2.3"},
           {"postgres@1.0.0-beta",
            "invalid version `1.0.0-beta` in `postgres@1.0.0-beta`: a version is three numbers, such as 1.2.3"},
           {"@velakestro/postgres@latest",
            "invalid version `latest` in `@velakestro/postgres@latest`: a version is three numbers, such as 1.2.3"},
           {"postgres@", "no version after \"@\" in `postgres@`"},
       }) {
    Err e = commands::command::checkPackageVersion(k.ref);
    // A null error is rendered as "<nil>", which lets one comparison cover both the accepted and
    // the refused references.
    EXPECT_EQ(model::Text(e), k.error.empty() ? "<nil>" : k.error) << k.ref;
  }
}

TEST(ExtractPackageAndVersion, Table) {
  struct Case {
    std::string ref, name, version;
  };
  // The version is split off only if three numbers end the reference; otherwise the "@" stays in
  // the name. With several lines, the one ending in a version wins, else the first is taken. A
  // line break after the version stops it from being recognised, but is itself left out of the
  // name.
  for (const Case& k : std::vector<Case>{
           {"@velakestro/postgres", "@velakestro/postgres", ""},
           {"@velakestro/postgres@1.0.0", "@velakestro/postgres", "1.0.0"},
           {"postgres@10.20.30", "postgres", "10.20.30"},
           {"postgres@1.0", "postgres@1.0", ""},
           {"postgres@1.0.0-beta", "postgres@1.0.0-beta", ""},
           {"postgres@", "postgres@", ""},
           {"a@b@c@1.2.3", "a@b@c", "1.2.3"},
           {"@1.2.3", "", "1.2.3"},
           {"", "", ""},
           {"first\nsecond@1.2.3", "second", "1.2.3"},
           {"first\nsecond", "first", ""},
           {"pkg@1.2.3\n", "pkg@1.2.3", ""},
           // Long enough to overflow the stack of a recursive matcher.
           {std::string(200000, 'a') + "@1.2.3", std::string(200000, 'a'), "1.2.3"},
           {std::string(200000, '@'), std::string(200000, '@'), ""},
       }) {
    // Both outputs start with a wrong value, so a case that expects "" fails if the function
    // leaves its argument untouched.
    std::string name = "stale", version = "stale";
    commands::command::extractPackageAndVersion(k.ref, name, version);
    EXPECT_EQ(name, k.name) << k.ref;
    EXPECT_EQ(version, k.version) << k.ref;
  }
}

namespace {

// A verifier whose refusals are plain texts: no type says what they are.
class TextOnlyAuth : public kestro::auth::IAuthService {
 public:
  std::string answer;
  Err Validate(const kestro::config::Configs&) override { return kestro::model::New(answer); }
};

}  // namespace

// Only the verifier's expiry error opens the sign-in offer; a refusal that
// merely reads like it (say, a platform's text passed on) is "no token", and
// the real verifier's expiry, wrapped as the verifier wraps it, is the offer.
TEST(AuthMiddleware, ExpiryIsToldByItsTypeNotItsText) {
  {
    // The answer tells the two paths apart: had the offer been made, the "n" would give "aborted",
    // not "no token".
    Gate g("n\n");
    auto* text = kestro::testing::Install<TextOnlyAuth>(g.c.authService);
    text->answer = kExpired;
    Err e = g.c.AuthMiddleware("kestro install");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Error(), "no token");
    EXPECT_EQ(g.Out(), kIdentity);
  }
  {
    Gate g("n\n");
    class Expired : public kestro::auth::IAuthService {
     public:
      Err Validate(const kestro::config::Configs&) override {
        Err cause = std::make_shared<kestro::auth::jwt::TokenExpiredError>();
        // The cause is passed twice: first as the error being wrapped, which keeps its type within
        // the gate's reach, then as the text that fills the braces.
        return kestro::model::Wrapf(cause, "Token is not valid: {} ", cause);
      }
    };
    kestro::testing::Install<Expired>(g.c.authService);
    Err e = g.c.AuthMiddleware("kestro install");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Error(), "aborted");
    EXPECT_EQ(g.Out(), kQuestion);
    EXPECT_EQ(g.server->calls, 0) << "a declined offer starts no sign-in";
  }
}
