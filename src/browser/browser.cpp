/*
 * Passes the address to platform::OpenBrowser and returns its error unchanged.
 */
#include "browser/browser.hpp"

#include "platform/platform.hpp"

namespace kestro::browser {

Err realBrowser::OpenURL(const std::string& url) { return platform::OpenBrowser(url); }

}  // namespace kestro::browser
