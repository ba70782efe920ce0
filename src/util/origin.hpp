#pragma once
// The origin of an address, as a browser writes it in an Origin header.

#include <string>
#include <string_view>

namespace kestro::util {

// scheme://host[:port] of an absolute URL: scheme and host lower-cased, user
// information dropped, the port without leading zeros and left out where it
// is the scheme's default (80 for http, 443 for https). Empty when the text
// has no scheme or no host, or a port that is not a number of at most five
// digits: an empty origin matches no other.
std::string OriginOf(std::string_view url);

}  // namespace kestro::util
