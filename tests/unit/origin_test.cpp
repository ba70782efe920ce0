// Origins: what the sign-in server compares a browser's Origin header with,
// and the site the install message links to.
#include <gtest/gtest.h>

#include "util/origin.hpp"

namespace kestro::util {
namespace {

TEST(UtilOrigin, SerialisesAsABrowserDoes) {
  struct Case {
    std::string_view url, origin;
  };
  // A case a line, as the table reads.
  // clang-format off
  const Case cases[] = {
      // path, query and fragment go
      {"https://app.velakestro.io/cli-sign-in", "https://app.velakestro.io"},
      {"http://127.0.0.1:8080/a/b?x=1", "http://127.0.0.1:8080"},
      {"http://host:1?x=/y", "http://host:1"},
      {"http://host:1#/y", "http://host:1"},
      {"https://app.velakestro.io", "https://app.velakestro.io"},
      {"http://signin.test:8443/cli-sign-in?from=cli", "http://signin.test:8443"},
      // scheme and host fold to lower case
      {"HTTPS://App.Velakestro.IO/x", "https://app.velakestro.io"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"http://[FE80::1]/", "http://[fe80::1]"},
      // the default port is left out, others lose leading zeros
      {"http://h:80/", "http://h"},
      {"https://h:443", "https://h"},
      {"https://h:80", "https://h:80"},
      {"http://h:00080", "http://h"},
      {"http://h:08443", "http://h:8443"},
      {"http://h:", "http://h"},
      // user information is not part of the origin
      {"https://user:secret@h.example/", "https://h.example"},
      {"https://a@b@h.example/", "https://h.example"},
      // no origin at all: matches nothing
      {"", ""},
      {"null", ""},
      {"h.example/path", ""},
      {"//h.example/", ""},
      {"1http://h/", ""},
      {"http:/h/", ""},
      {"http://", ""},
      {"http:///path", ""},
      {"http://user@/", ""},
      {"http://:80/", ""},
      {"http://h:80x/", ""},
      {"http://h:-1/", ""},
      {"http://h:123456/", ""},
      {"http://[::1/", ""},
      {"http://[::1]x/", ""},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(OriginOf(c.url), c.origin) << c.url;
}

// The Origin a browser sends for the sign-in page is the page's own origin,
// whatever form the setting gives it; a look-alike site is another origin.
TEST(UtilOrigin, SameSiteOnlyWhenSchemeHostAndPortAgree) {
  const std::string page = OriginOf("https://App.Example.io:443/cli-sign-in?from=cli");
  EXPECT_EQ(OriginOf("https://app.example.io"), page);
  for (std::string_view other : {"http://app.example.io", "https://app.example.io:8443", "https://app.example.io.evil",
                                 "https://evil.app.example.io", "https://app.example.io@evil.example"}) {
    EXPECT_NE(OriginOf(other), page) << other;
  }
}

}  // namespace
}  // namespace kestro::util
