#include "commands/cmdutil/gate.hpp"

#include <thread>

#include "auth/jwt.hpp"
#include "logger/logger.hpp"
#include "term/ask.hpp"
#include "util/strings.hpp"

namespace kestro::commands::cmdutil {

using namespace std::chrono_literals;

namespace {

// "10 minutes", "1 minute", "45 seconds".
std::string Duration(std::chrono::seconds d) {
  long long n = d.count();
  if (n % 60 == 0) return fmt::format("{} minute{}", n / 60, n == 60 ? "" : "s");
  return fmt::format("{} second{}", n, n == 1 ? "" : "s");
}

}  // namespace

std::string PortOf(const std::string& address) {
  size_t first = address.find(':');
  if (first == std::string::npos) return address;
  size_t second = address.find(':', first + 1);
  return address.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

Err SignInGate::AuthMiddleware(const std::string& eventName) {
  // The platform's connection opens while the key set is fetched.
  if (f.backendAPI) f.backendAPI->Preconnect();
  Err verr = f.authService->Validate(*f.conf);
  if (!verr) return nullptr;

  // Not knowing the keys is no verdict on the token: no sign-in can help.
  if (identityUnreachable(verr)) return model::Wrapf(verr, "identity service unreachable: {}", verr);
  if (runTokenRefused(verr)) return model::Wrapf(verr, "{} refused: {}", config::kRunTokenVariable, verr);

  if (!auth::jwt::TokenExpired(verr)) {
    f.Print("Can't determine user identity. Use `kestro login` to associate CLI with an identity.\n");
    f.trackEvent(eventName, {"Unable to locate access token."});
    return model::New("no token");
  }

  if (!term::Ask(*f.io, "Your access token expired. Do you want to refresh it? [Yn] ", term::YesRule::YOrEnter,
                 term::NoAnswer::SignIn())) {
    return model::New("aborted");
  }

  loginFlow();
  switch (waitForSignIn(false)) {
    case SignInWait::SignedIn:
      return nullptr;
    case SignInWait::TimedOut:
      return model::New("sign-in timed out");
    case SignInWait::Ended:
      break;
  }
  return model::New("ctx done");
}

Err SignInGate::requireSignIn(const std::string& eventName) {
  Err e = AuthMiddleware(eventName);
  if (!e) return nullptr;
  logger::Error("AuthMiddleware", e);
  return model::Reported(e);
}

void redirectUserToLoginPage(Factory& f) {
  const std::string port = PortOf(f.port);
  std::string url = f.conf->LoginCommandConfig.RedirectUrl + "?port=" + port;
  // Whoever cannot see a browser open here (a remote session, a machine
  // without a desktop) can still finish the sign-in from another one.
  f.io->ErrOut() << fmt::format("To sign in, open this address in a browser: {}\n", url) << std::flush;
  if (f.browser && f.browser->RemoteSession()) {
    f.io->ErrOut() << fmt::format(
                          "This is an SSH session: the page hands the sign-in to localhost:{0} on the browser's "
                          "machine. Reach this machine from there with that port forwarded: "
                          "ssh -L {0}:localhost:{0} <host>\n",
                          port)
                   << std::flush;
  }
  // A browser started on a remote machine would show on nobody's screen.
  if (f.browser && !f.browser->OpensHere()) return;
  Err e = f.browser ? f.browser->OpenURL(url) : model::New("no browser opener");
  if (e) {
    f.Print(fmt::format("Error open redirect url in browser {}\n", e));
    // Without a browser the user can still finish by hand.
    f.Print(fmt::format("Open this address in your browser to sign in: {}\n", url));
  }
}

SignInGate::SignInWait SignInGate::waitForSignIn(bool viaLoginNotification) {
  const std::chrono::seconds limit = f.conf->Services.SignInTimeout;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (f.io->IsStderrTTY()) {
    f.io->ErrOut() << fmt::format("Waiting for the sign-in in your browser (at most {}); press Ctrl+C to cancel.\n",
                                  Duration(limit))
                   << std::flush;
  }
  SignInWait result = SignInWait::TimedOut;
  if (viaLoginNotification) {
    // A message whose token no longer verifies waits for the next one.
    while (true) {
      auto got = f.loginChan ? f.loginChan->ReceiveUntil(&f.ctx, deadline) : model::Channel::Got::Ended;
      if (got == model::Channel::Got::Ended) return SignInWait::Ended;
      if (got == model::Channel::Got::TimedOut) break;
      if (!f.authService->Validate(*f.conf)) return SignInWait::SignedIn;
    }
  } else {
    // The callback server stores the new token in the settings file, which
    // Validate reads afresh on every call.
    while (true) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      auto pause = std::min<std::chrono::steady_clock::duration>(1s, deadline - now);
      if (!f.ctx.Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(pause))) return SignInWait::Ended;
      if (!f.authService->Validate(*f.conf)) return SignInWait::SignedIn;
    }
  }
  logger::Error("waitForSignIn", model::Errorf("no sign-in within {}", Duration(limit)));
  f.io->ErrOut() << fmt::format("☓ The browser sign-in did not complete within {}. Run the command again to retry.\n",
                                Duration(limit))
                 << std::flush;
  return result;
}

bool SignInGate::identityUnreachable(const Err& validateError) {
  auto* unavailable = model::As<auth::jwt::KeySetUnavailableError>(validateError);
  if (!unavailable) return false;
  f.io->ErrOut() << fmt::format("☓ Can't reach the identity service to check your sign-in: {}\n", unavailable->Unwrap())
                 << std::flush;
  return true;
}

bool SignInGate::runTokenRefused(const Err& validateError) {
  if (f.conf->Services.RunToken.empty()) return false;
  f.io->ErrOut() << fmt::format(
                        "☓ {} was refused ({}): set it to a valid sign-in token, or unset it to use the "
                        "stored sign-in.\n",
                        config::kRunTokenVariable,
                        util::EscapeControls(util::TrimSpace(model::Text(validateError)), util::LineBreaks::Keep))
                 << std::flush;
  return true;
}

Err SignInGate::requireValidToken(TokenReport how) {
  Err e = f.authService->Validate(*f.conf);
  if (!e) return nullptr;
  logger::Error("Validate", e);
  if (identityUnreachable(e) || runTokenRefused(e)) return model::Reported(e);
  if (how == TokenReport::ToParser) return model::Wrapf(e, "Token is not valid: {}\n", e);
  f.Print(fmt::format("Token is not valid: {}\n", e));
  return model::Reported(e);
}

void SignInGate::loginFlow() {
  logger::Info("redirectUserToLoginPage");
  Factory* run = &f;
  // The page hands the token to whatever listens on the port: it is opened
  // only once the callback server does.
  auto openPage = [run] { std::thread([run] { redirectUserToLoginPage(*run); }).detach(); };
  if (f.apiServer) {
    f.apiServer->OnListening(openPage);
  } else {
    openPage();
  }
  logger::Info("apiServer.ListenAndServe");
  std::thread([run] {
    if (!run->apiServer) return;
    Err e = run->apiServer->ListenAndServe();
    // A second sign-in in the same run finds the server already serving the
    // first one, which can still complete.
    if (!e || model::As<api::AlreadyServingError>(e)) return;
    logger::Error("apiServer.ListenAndServe", e);
    std::string p = PortOf(run->port);
    if (auto* le = model::As<api::ListenError>(e)) p = le->Port;
    run->Print(fmt::format(
        "☓ The sign-in can't complete: kestro could not listen for it on port {} ({}). Free the port, or choose "
        "another one with `kestro update-port --port <port>` and sign in again.\n",
        p, e));
    // Nobody can hand a token over now: stop whoever waits for it.
    run->ctx.Cancel();
  }).detach();
}

}  // namespace kestro::commands::cmdutil
