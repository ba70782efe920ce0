// The sign-in gate in front of the platform commands, built from the factory:
// the stored (or KESTRO_TOKEN's) token checked, a new sign-in offered when it
// has expired, and the browser sign-in that login, whoami and setup start too.
#pragma once

#include <string>

#include "commands/cmdutil/factory.hpp"
#include "model/errors.hpp"

namespace kestro::commands::cmdutil {

class SignInGate {
 public:
  explicit SignInGate(Factory& f) : f(f) {}

  // No error when the stored token verifies; offers a new sign-in when it
  // has expired.
  Err AuthMiddleware(const std::string& eventName);
  // That gate as a handler opens with it: its failure logged, and the run
  // failing with status 1 and no second report (the user has been told).
  Err requireSignIn(const std::string& eventName);

  // Where a command that needs a valid token says that it has none.
  enum class TokenReport { ToParser, Printed };
  // The check of a command that needs a valid token: null when it is valid.
  // Otherwise the failure is logged and the run fails with status 1: an
  // identity service out of reach has been reported already; any other
  // reason is "Token is not valid: …", handed to the parser to report
  // (ToParser) or printed on standard output (Printed).
  Err requireValidToken(TokenReport how);

  // Opens the sign-in page and starts the callback server; returns at once.
  void loginFlow();

  // How a wait for the browser sign-in ended.
  enum class SignInWait { SignedIn, Ended, TimedOut };
  // Waits for the sign-in that loginFlow started, for at most the sign-in
  // time limit: through the login notification (login), or by asking
  // Validate once a second (everyone else). A user at a terminal is told
  // that it waits and how to stop it; one who waited in vain, that it gave
  // up. Ended: the run is ending, or the sign-in cannot complete.
  SignInWait waitForSignIn(bool viaLoginNotification);

  // When a failed Validate means that the identity service could not be
  // asked at all (rather than a missing, refused or expired token): tells the
  // user so on standard error and returns true. No sign-in can help then.
  bool identityUnreachable(const Err& validateError);

  // When a failed Validate refused the sign-in of KESTRO_TOKEN: tells the
  // user so on standard error, naming the variable, and returns true. No
  // browser sign-in is offered then: it would not replace the variable.
  bool runTokenRefused(const Err& validateError);

 private:
  Factory& f;
};

// Opens the sign-in page with the callback port in its address.
void redirectUserToLoginPage(Factory& f);

// The port part of a listen address such as ":8989".
std::string PortOf(const std::string& address);

}  // namespace kestro::commands::cmdutil
