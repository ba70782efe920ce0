/*
 * Narrows string views over the URL from scheme to authority to host and port, then joins the
 * normalised parts; input it cannot split this way gives an empty string.
 */
#include "util/origin.hpp"

#include <algorithm>

#include "util/scan.hpp"
#include "util/strings.hpp"

namespace kestro::util {

std::string OriginOf(std::string_view url) {
  std::string_view rest = url;
  if (rest.empty() || !scan::IsAlpha(rest.front())) return "";
  std::string_view whole = rest;
  size_t schemeLen = scan::Take(rest, [](char c) { return scan::IsAlnum(c) || c == '+' || c == '.' || c == '-'; });
  if (rest.substr(0, 3) != "://") return "";
  std::string scheme = AsciiLower(std::string(whole.substr(0, schemeLen)));
  rest.remove_prefix(3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user information, so "u@v@host" leaves "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    // The brackets stay in the host, so the colons of an IPv6 address are not taken for the port
    // separator.
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return "";
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return "";
  std::string number;
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), scan::IsDigit)) return "";
    // At most five digits always fit an int. "0080" becomes "80", which the next line drops for
    // http.
    number = std::to_string(std::stoi(std::string(port)));
    if ((scheme == "http" && number == "80") || (scheme == "https" && number == "443")) number.clear();
  }
  return scheme + "://" + AsciiLower(std::string(host)) + (number.empty() ? "" : ":" + number);
}

}  // namespace kestro::util
