// Opening web pages in the user's browser.
#pragma once

#include <string>

#include "model/errors.hpp"

namespace kestro::browser {

class IBrowser {
 public:
  virtual ~IBrowser() = default;
  virtual Err OpenURL(const std::string& url) = 0;
  // Whether the program runs in a remote session (SSH), where a page opened
  // elsewhere calls back the port on that other machine.
  virtual bool RemoteSession() const { return false; }
  // Whether opening a page reaches a person at all: not in a remote session,
  // unless BROWSER names the command that does it.
  virtual bool OpensHere() const { return true; }
};

// Opens the page with $BROWSER when set, else the system's opener.
class realBrowser : public IBrowser {
 public:
  Err OpenURL(const std::string& url) override;
  // SSH_CONNECTION or SSH_TTY set (to anything but empty).
  bool RemoteSession() const override;
  bool OpensHere() const override;
};

}  // namespace kestro::browser
