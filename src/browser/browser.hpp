// Opening web pages in the user's browser.
#pragma once

#include <string>

#include "model/errors.hpp"

namespace kestro::browser {

class IBrowser {
 public:
  virtual ~IBrowser() = default;
  virtual Err OpenURL(const std::string& url) = 0;
};

// Opens the page with $BROWSER when set, else the system's opener.
class realBrowser : public IBrowser {
 public:
  Err OpenURL(const std::string& url) override;
};

}  // namespace kestro::browser
