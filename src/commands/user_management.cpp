// Signing in and out: login, logout, whoami, and the sign-in flow that the
// sign-in gate and the cloud set-up start as well.
#include <thread>

#include "commands/service.hpp"
#include "helpers/helpers.hpp"
#include "logger/logger.hpp"

namespace kestro::commands {

using namespace std::chrono_literals;

namespace {

// "Y", "y" and the empty answer mean yes; everything else, "yes" included,
// means no.
bool ReadYes(term::IO& io) {
  std::string a = helpers::TrimSpace(io.ReadLine());
  return a == "Y" || a == "y" || a.empty();
}

// Polls Validate once a second until it succeeds; false when the command's
// context ended first.
bool WaitForSignIn(command* c) {
  while (true) {
    if (!c->ctx.Sleep(1s)) return false;
    if (!c->authService->Validate(*c->conf)) return true;
  }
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
  std::string url = c->conf->LoginCommandConfig.RedirectUrl + "?port=" + PortOf(c->port);
  Err e = c->browser ? c->browser->OpenURL(url) : model::New("no browser opener");
  if (e) {
    c->Print(fmt::format("Error open redirect url in browser {}\n", e));
    // Without a browser the user can still finish by hand.
    c->Print(fmt::format("Open this address in your browser to sign in: {}\n", url));
  }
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
      logger::Info("kestro login command", ArgsField(args));
      auto end = c->Finally("kestro login");
      if (c->release) c->release->ValidateLastVersion(c->ctx, c->osArgs.empty() ? std::string() : c->osArgs[0]);
      c->loginFlow();
      // The callback server prints the confirmation; a message whose token
      // no longer verifies waits for the next one.
      while (c->loginChan && c->loginChan->Receive(&c->ctx)) {
        if (!c->authService->Validate(*c->conf)) break;
      }
      return nullptr;
    };
  }

  void SetUpLogout() override {
    commLogout.Use = "logout";
    commLogout.Short = "Disconnect kestro from the connected Velakestro account";
    commLogout.RunE = [this](cli::Command&, const std::vector<std::string>& args) -> Err {
      logger::Info("kestro logout command", ArgsField(args));
      auto end = c->Finally("kestro logout");
      // Read and clear as one unit, so a sign-in finishing meanwhile is not
      // half undone.
      auto lk = c->cfgManager->Lock();
      config_manager::EnvConfig env;
      if (Err e = c->cfgManager->ReadEnvConfig(env)) {
        logger::Error("GetEnvironmentConfig", e);
        return model::Wrapf(e, "Error get environment config: {}\n", e);
      }
      if (env.Token.empty()) {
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
      logger::Info("kestro whoami command", ArgsField(args));
      auto end = c->Finally("kestro whoami");
      config_manager::EnvConfig env;
      if (Err e = c->cfgManager->ReadEnvConfig(env)) {
        logger::Error("GetEnvironmentConfig", e);
        c->Print(fmt::format("Error get environment config: {}\n", e));
        return nullptr;
      }
      if (env.Token.empty()) {
        c->Print("Nobody's signed in. Do you want to? [Yn] ");
        logger::Info("Nobody's signed in");
        if (!ReadYes(*c->io)) return nullptr;
        logger::Info("user accept login");
        c->loginFlow();
        if (!WaitForSignIn(c)) return nullptr;
      }
      if (c->authService->Validate(*c->conf)) {
        c->Print("Your token expired. Do you want to refresh it? [Yn] ");
        logger::Info("Your token expired");
        if (!ReadYes(*c->io)) return nullptr;
        logger::Info("user accept login");
        c->loginFlow();
        // Wait for the new token, so the process does not end before the
        // sign-in can complete.
        if (!WaitForSignIn(c)) return nullptr;
      }
      std::string userID = c->conf->GetUserID();
      logger::Info("You're identified as:" + userID);
      c->Print(fmt::format("You're identified as {}.\n", userID));
      return nullptr;
    };
  }

 private:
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
