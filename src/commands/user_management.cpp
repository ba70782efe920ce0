// Signing in and out: login, logout, whoami, and the sign-in flow that the
// sign-in gate and the cloud set-up start as well.
#include <thread>

#include "auth/jwt.hpp"
#include "commands/service.hpp"
#include "helpers/helpers.hpp"
#include "logger/logger.hpp"
#include "term/ask.hpp"
#include "util/strings.hpp"

namespace kestro::commands {

using namespace std::chrono_literals;

namespace {

// "10 minutes", "1 minute", "45 seconds".
std::string Duration(std::chrono::seconds d) {
  long long n = d.count();
  if (n % 60 == 0) return fmt::format("{} minute{}", n / 60, n == 60 ? "" : "s");
  return fmt::format("{} second{}", n, n == 1 ? "" : "s");
}

// The port part of a listen address such as ":8989".
std::string PortOf(const std::string& address) {
  size_t first = address.find(':');
  if (first == std::string::npos) return address;
  size_t second = address.find(':', first + 1);
  return address.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace

void redirectUserToLoginPage(command* c) {
  const std::string port = PortOf(c->port);
  std::string url = c->conf->LoginCommandConfig.RedirectUrl + "?port=" + port;
  // Whoever cannot see a browser open here (a remote session, a machine
  // without a desktop) can still finish the sign-in from another one.
  c->io->ErrOut() << fmt::format("To sign in, open this address in a browser: {}\n", url) << std::flush;
  if (c->browser && c->browser->RemoteSession()) {
    c->io->ErrOut() << fmt::format(
                           "This is an SSH session: the page hands the sign-in to localhost:{0} on the browser's "
                           "machine. Reach this machine from there with that port forwarded: "
                           "ssh -L {0}:localhost:{0} <host>\n",
                           port)
                    << std::flush;
  }
  // A browser started on a remote machine would show on nobody's screen.
  if (c->browser && !c->browser->OpensHere()) return;
  Err e = c->browser ? c->browser->OpenURL(url) : model::New("no browser opener");
  if (e) {
    c->Print(fmt::format("Error open redirect url in browser {}\n", e));
    // Without a browser the user can still finish by hand.
    c->Print(fmt::format("Open this address in your browser to sign in: {}\n", url));
  }
}

command::SignInWait command::waitForSignIn(bool viaLoginNotification) {
  const std::chrono::seconds limit = conf->Services.SignInTimeout;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (io->IsStderrTTY()) {
    io->ErrOut() << fmt::format("Waiting for the sign-in in your browser (at most {}); press Ctrl+C to cancel.\n",
                                Duration(limit))
                 << std::flush;
  }
  SignInWait result = SignInWait::TimedOut;
  if (viaLoginNotification) {
    // A message whose token no longer verifies waits for the next one.
    while (true) {
      auto got = loginChan ? loginChan->ReceiveUntil(&ctx, deadline) : model::Channel::Got::Ended;
      if (got == model::Channel::Got::Ended) return SignInWait::Ended;
      if (got == model::Channel::Got::TimedOut) break;
      if (!authService->Validate(*conf)) return SignInWait::SignedIn;
    }
  } else {
    // The callback server stores the new token in the settings file, which
    // Validate reads afresh on every call.
    while (true) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      auto pause = std::min<std::chrono::steady_clock::duration>(1s, deadline - now);
      if (!ctx.Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(pause))) return SignInWait::Ended;
      if (!authService->Validate(*conf)) return SignInWait::SignedIn;
    }
  }
  logger::Error("waitForSignIn", model::Errorf("no sign-in within {}", Duration(limit)));
  io->ErrOut() << fmt::format("☓ The browser sign-in did not complete within {}. Run the command again to retry.\n",
                              Duration(limit))
               << std::flush;
  return result;
}

bool command::identityUnreachable(const Err& validateError) {
  auto* unavailable = model::As<auth::jwt::KeySetUnavailableError>(validateError);
  if (!unavailable) return false;
  io->ErrOut() << fmt::format("☓ Can't reach the identity service to check your sign-in: {}\n",
                              unavailable->Unwrap())
               << std::flush;
  return true;
}

bool command::runTokenRefused(const Err& validateError) {
  if (conf->Services.RunToken.empty()) return false;
  io->ErrOut() << fmt::format("☓ {} was refused ({}): set it to a valid sign-in token, or unset it to use the "
                              "stored sign-in.\n",
                              config::kRunTokenVariable,
                              util::EscapeControls(util::TrimSpace(model::Text(validateError)), util::LineBreaks::Keep))
               << std::flush;
  return true;
}

Err command::requireValidToken(TokenReport how) {
  Err e = authService->Validate(*conf);
  if (!e) return nullptr;
  logger::Error("Validate", e);
  if (identityUnreachable(e) || runTokenRefused(e)) return model::Reported(e);
  if (how == TokenReport::ToParser) return model::Wrapf(e, "Token is not valid: {}\n", e);
  Print(fmt::format("Token is not valid: {}\n", e));
  return model::Reported(e);
}

void command::loginFlow() {
  logger::Info("redirectUserToLoginPage");
  // The page hands the token to whatever listens on the port: it is opened
  // only once the callback server does.
  auto openPage = [this] { std::thread([this] { redirectUserToLoginPage(this); }).detach(); };
  if (apiServer) {
    apiServer->OnListening(openPage);
  } else {
    openPage();
  }
  logger::Info("apiServer.ListenAndServe");
  std::thread([this] {
    if (!apiServer) return;
    Err e = apiServer->ListenAndServe();
    // A second sign-in in the same run finds the server already serving the
    // first one, which can still complete.
    if (!e || model::As<api::AlreadyServingError>(e)) return;
    logger::Error("apiServer.ListenAndServe", e);
    std::string p = PortOf(port);
    if (auto* le = model::As<api::ListenError>(e)) p = le->Port;
    Print(fmt::format(
        "☓ The sign-in can't complete: kestro could not listen for it on port {} ({}). Free the port, or choose "
        "another one with `kestro update-port --port <port>` and sign in again.\n",
        p, e));
    // Nobody can hand a token over now: stop whoever waits for it.
    ctx.Cancel();
  }).detach();
}

namespace {

class userManagement : public UserManagementCommand {
 public:
  explicit userManagement(command* c) : c(c) {}

  cli::Command* GetLogin() override { return &commLogin; }
  cli::Command* GetLogout() override { return &commLogout; }
  cli::Command* GetWhoAmI() override { return &commWhoAmI; }

  void SetUpLogin() override {
    commLogin.Use = "login";
    commLogin.Short = "Connect kestro to a Velakestro account";
    commLogin.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      auto end = c->Start("kestro login command", ArgsField(args), "kestro login");
      // The stored sign-in would not count while the variable stands in
      // for it, and the sign-in would wait for a token it never checks.
      if (!c->conf->Services.RunToken.empty()) {
        c->io->ErrOut() << fmt::format("☓ {0} is set, so this run signs in with it: unset {0} to sign in with "
                                       "`kestro login`.\n",
                                       config::kRunTokenVariable)
                        << std::flush;
        return model::Reported(model::Errorf("{} is set", config::kRunTokenVariable));
      }
      if (c->release) c->release->ValidateLastVersion(c->ctx, c->osArgs.empty() ? std::string() : c->osArgs[0]);
      c->loginFlow();
      // The callback server prints the confirmation.
      if (c->waitForSignIn(true) != command::SignInWait::SignedIn) {
        return model::Reported(model::New("the sign-in did not complete"));
      }
      return nullptr;
    };
  }

  void SetUpLogout() override {
    commLogout.Use = "logout";
    commLogout.Short = "Disconnect kestro from the connected Velakestro account";
    commLogout.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      auto end = c->Start("kestro logout command", ArgsField(args), "kestro logout");
      // Nothing this program does can unset a variable of the shell: saying
      // "logged out" would be untrue.
      if (!c->conf->Services.RunToken.empty()) {
        c->io->ErrOut() << fmt::format("☓ The sign-in comes from {0}, which kestro can't remove: unset {0} to sign "
                                       "out. The stored sign-in is left as it is.\n",
                                       config::kRunTokenVariable)
                        << std::flush;
        return model::Reported(model::Errorf("{} is set", config::kRunTokenVariable));
      }
      // Read and clear as one unit, so a sign-in finishing meanwhile is not
      // half undone.
      auto lk = c->cfgManager->Lock();
      auto env = c->cfgManager->ReadEnvConfig();
      if (!env) {
        logger::Error("GetEnvironmentConfig", env.error());
        return model::Wrapf(env.error(), "Error get environment config: {}\n", env.error());
      }
      if (env->Token.empty()) {
        logger::Info("You are currently logged out");
        c->Print("✓ You are currently logged out.\n");
        return nullptr;
      }
      if (Err e = config_manager::UpdateEnvSettings(*c->cfgManager, {{"token", ""}, {"userid", ""}})) {
        logger::Error("UpdateUserConfigFile", e);
        return model::Wrapf(e, "Error logout {}\n", e);
      }
      logger::Info("Logged out successfully");
      c->Print("✓ Logged out successfully.\n");
      return nullptr;
    };
  }

  void SetUpWhoAmI() override {
    commWhoAmI.Use = "whoami";
    commWhoAmI.Short = "Display signed in user";
    commWhoAmI.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      auto end = c->Start("kestro whoami command", ArgsField(args), "kestro whoami");
      // Every way out but the identification line: nobody could be shown.
      Err notShown = model::Reported(model::New("no signed-in user to show"));
      auto read = c->cfgManager->ReadEnvConfig();
      if (!read) {
        logger::Error("GetEnvironmentConfig", read.error());
        c->Print(fmt::format("Error get environment config: {}\n", read.error()));
        return notShown;
      }
      config_manager::EnvConfig env = *read;
      if (!c->conf->Services.RunToken.empty()) return whoamiRunToken(notShown);
      if (env.Token.empty()) {
        logger::Info("Nobody's signed in");
        if (!term::Ask(*c->io, "Nobody's signed in. Do you want to? [Yn] ", term::YesRule::YOrEnter,
                       term::NoAnswer::SignIn())) {
          return notShown;
        }
        logger::Info("user accept login");
        c->loginFlow();
        if (c->waitForSignIn(false) != command::SignInWait::SignedIn) return notShown;
      }
      if (Err verr = c->authService->Validate(*c->conf)) {
        // An identity service out of reach says nothing about the token.
        if (c->identityUnreachable(verr)) return notShown;
        logger::Info("Your token expired");
        if (!term::Ask(*c->io, "Your token expired. Do you want to refresh it? [Yn] ", term::YesRule::YOrEnter,
                       term::NoAnswer::SignIn())) {
          return notShown;
        }
        logger::Info("user accept login");
        c->loginFlow();
        // Wait for the new token, so the process does not end before the
        // sign-in can complete.
        if (c->waitForSignIn(false) != command::SignInWait::SignedIn) return notShown;
      }
      std::string userID = c->conf->GetUserID();
      logger::Info("You're identified as:" + userID);
      // The user ID is the token's claim: the identity service's text.
      c->Print(fmt::format("You're identified as {}.\n", util::EscapeControls(userID)));
      return nullptr;
    };
  }

 private:
  // whoami of a run signed in by KESTRO_TOKEN: that token is checked, and
  // a refused one is reported by the variable's name; nothing is offered.
  Err whoamiRunToken(const Err& notShown) {
    Err verr = c->authService->Validate(*c->conf);
    if (verr) {
      logger::Error("Validate", verr);
      if (!c->identityUnreachable(verr)) c->runTokenRefused(verr);
      return notShown;
    }
    std::string userID = c->conf->GetUserID();
    logger::Info("You're identified as:" + userID);
    c->Print(fmt::format("You're identified as {} (from {}).\n", util::EscapeControls(userID),
                         config::kRunTokenVariable));
    return nullptr;
  }

  command* c;
  cli::Command commLogin;
  cli::Command commLogout;
  cli::Command commWhoAmI;
};

}  // namespace

std::unique_ptr<UserManagementCommand> NewUserManagement(command* c) {
  auto u = std::make_unique<userManagement>(c);
  u->SetUpLogin();
  u->SetUpLogout();
  u->SetUpWhoAmI();
  return u;
}

}  // namespace kestro::commands
