#include "browser/browser.hpp"

#include <cstdlib>

#include "platform/platform.hpp"

namespace kestro::browser {

namespace {

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

Err realBrowser::OpenURL(const std::string& url) { return platform::OpenBrowser(url); }

bool realBrowser::RemoteSession() const { return Set("SSH_CONNECTION") || Set("SSH_TTY"); }

// The system's opener of a remote machine would show the page on its own
// display, if any: only a BROWSER the user chose is trusted to reach them.
bool realBrowser::OpensHere() const { return !RemoteSession() || Set("BROWSER"); }

}  // namespace kestro::browser
