// The signer against AWS's published Signature Version 4 test suite
// (example key AKIDEXAMPLE, region us-east-1, service "service", time
// 20150830T123600Z).
#include <gtest/gtest.h>

#include "aws/sigv4.hpp"

namespace {

using namespace kestro::aws;

const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
const char* kDate = "20150830T123600Z";
// Last line of the expected canonical request in the cases whose body is empty; a case with a body
// puts the hash of that body there instead.
const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Holds the canonical text and the signature apart, so that a failure tells a wrong canonical form
// from a wrong key or digest: a signature alone would only say that something differed.
struct SuiteCase {
  const char* name;
  sigv4::Request req;
  std::string canonical;
  const char* signature;
};

std::vector<SuiteCase> Suite() {
  const sigv4::HeaderList base{{"Host", "example.amazonaws.com"}, {"X-Amz-Date", kDate}};
  // Copies the two base headers and puts the extra ones after them. Content-Type thus arrives
  // behind Host and X-Amz-Date although it sorts first, which leaves the sorting to the signer.
  auto with = [&](sigv4::HeaderList extra) {
    sigv4::HeaderList h = base;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  // The part of a canonical request shared by the cases without extra headers: the lower-case
  // header lines, a blank line, then the list of signed names. The payload hash follows without a
  // further blank line.
  std::string hostDate = "host:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n";
  return {
      {"get-vanilla",
       {"GET", "/", "", base, ""},
       "GET\n/\n\n" + hostDate + kEmptyHash,
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla",
       {"POST", "/", "", base, ""},
       "POST\n/\n\n" + hostDate + kEmptyHash,
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case",
       {"GET", "/", "Param2=value2&Param1=value1", base, ""},
       "GET\n/\nParam1=value1&Param2=value2\n" + hostDate + kEmptyHash,
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-order-value",
       {"GET", "/", "Param1=value2&Param1=value1", base, ""},
       "GET\n/\nParam1=value1&Param1=value2\n" + hostDate + kEmptyHash,
       "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"},
      {"get-vanilla-empty-query-key",
       {"GET", "/", "Param1=value1", base, ""},
       "GET\n/\nParam1=value1\n" + hostDate + kEmptyHash,
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"get-unreserved",
       {"GET", "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", "", base, ""},
       "GET\n/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz\n\n" + hostDate + kEmptyHash,
       "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
      {"get-space",
       {"GET", "/example space/", "", base, ""},
       "GET\n/example%20space/\n\n" + hostDate + kEmptyHash,
       "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
      {"get-utf8",
       {"GET", "/\xE1\x88\xB4", "", base, ""},
       "GET\n/%E1%88%B4\n\n" + hostDate + kEmptyHash,
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"post-header-key-sort",
       {"POST", "/", "", with({{"My-Header1", "value1"}}), ""},
       std::string("POST\n/\n\nhost:example.amazonaws.com\nmy-header1:value1\nx-amz-date:20150830T123600Z\n\n"
                   "host;my-header1;x-amz-date\n") +
           kEmptyHash,
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"get-header-value-trim",
       {"GET", "/", "", with({{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}), ""},
       std::string("GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value1\nmy-header2:\"a b c\"\n"
                   "x-amz-date:20150830T123600Z\n\nhost;my-header1;my-header2;x-amz-date\n") +
           kEmptyHash,
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-x-www-form-urlencoded",
       {"POST", "/", "", with({{"Content-Type", "application/x-www-form-urlencoded"}}), "Param1=value1"},
       "POST\n/\n\ncontent-type:application/x-www-form-urlencoded\nhost:example.amazonaws.com\n"
       "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n" +
           sigv4::SHA256Hex("Param1=value1"),
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
  };
}

TEST(AwsSigV4Suite, CanonicalRequestsAndSignatures) {
  for (const auto& c : Suite()) {
    // Names the case in a failure, as the expectations below run for the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sigv4::CanonicalRequest(c.req), c.canonical);
    EXPECT_EQ(sigv4::Signature(c.req, kSecret, kDate, "us-east-1", "service"), c.signature);
  }
}

// The suite's normalize-path cases: dot segments and runs of slashes go
// before signing, so the first four sign exactly as get-vanilla does.
TEST(AwsSigV4Suite, NormalizedPaths) {
  const sigv4::HeaderList base{{"Host", "example.amazonaws.com"}, {"X-Amz-Date", kDate}};
  struct {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/example/..", "/"},
      {"/example1/example2/../..", "/"},
      {"//", "/"},
      {"/./", "/"},
      {"/./example", "/example"},
      {"//example//", "/example/"},
      {"/a/./b/../c//d", "/a/c/d"},
      {"/..", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    sigv4::Request req{"GET", c.path, "", base, ""};
    std::string canonical = sigv4::CanonicalRequest(req);
    // Searching from index 4 skips the newline after GET, so the cut keeps the method line and the
    // path line. For "//example//" that leaves GET and, on the next line, "/example/".
    EXPECT_EQ(canonical.substr(0, canonical.find('\n', 4)), std::string("GET\n") + c.uri);
    // A path that comes down to "/" leaves method, query, headers and body as in get-vanilla, so
    // that known signature applies. The other paths are checked by their path line alone.
    if (std::string(c.uri) == "/") {
      EXPECT_EQ(sigv4::Signature(req, kSecret, kDate, "us-east-1", "service"),
                "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
    }
  }
}

// A path is signed in the form it is sent, encoded once more (as botocore
// and the AWS services do outside S3): an endpoint such as
// http://host/base%20path/ must not be decoded first.
TEST(AwsSigV4Suite, EncodedPathsAreEncodedAgain) {
  struct {
    const char* sent;
    const char* canonical;
  } cases[] = {
      {"/base%20path/", "/base%2520path/"}, {"/a+b/", "/a%2Bb/"},
      {"/%E1%88%B4", "/%25E1%2588%25B4"},   {"/already%2Fslash", "/already%252Fslash"},
      {"/~user/-_./x", "/~user/-_./x"},     {"/sp ace", "/sp%20ace"},
  };
  for (const auto& c : cases) {
    // The percent sign is itself encoded as %25, so %20 becomes %2520, while a raw space becomes
    // plain %20. Slashes and unreserved characters such as ~ stay as they are.
    EXPECT_EQ(sigv4::CanonicalURI(c.sent), c.canonical) << c.sent;
  }
}

TEST(AwsSigV4Suite, StringToSignOfGetVanilla) {
  // Index 0 must stay get-vanilla: the hash expected below belongs to that request.
  auto cases = Suite();
  std::string sts =
      sigv4::StringToSign(kDate, "20150830/us-east-1/service/aws4_request", sigv4::CanonicalRequest(cases[0].req));
  // Four lines: algorithm, time, credential scope and the hex SHA-256 of the canonical request.
  // The signature is an HMAC over this text, so a wrong separator here would spoil it.
  EXPECT_EQ(sts,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

TEST(AwsSigV4Suite, SignAddsDateTokenAndAuthorization) {
  Credentials creds{"AKIDEXAMPLE", kSecret, "", "test", std::nullopt};
  sigv4::Request req{"GET", "/", "", {{"Host", "example.amazonaws.com"}}, ""};
  auto t = std::chrono::system_clock::from_time_t(1440938160);  // 2015-08-30T12:36:00Z
  sigv4::Sign(req, creds, "us-east-1", "service", t);
  // Fatal on a mismatch, since the lines below index the headers. Sign appends behind Host, the
  // date first and the authorization last; the signature equals get-vanilla's because the
  // Authorization header is not itself signed.
  ASSERT_EQ(req.headers.size(), 3u);
  EXPECT_EQ(req.headers[1].first, "X-Amz-Date");
  EXPECT_EQ(req.headers[1].second, kDate);
  EXPECT_EQ(
      req.headers[2].second,
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
      "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");

  // Session credentials sign the token header as well.
  creds.SessionToken = "TOKEN/with+chars";
  // A fresh request, because Sign has already added its headers to the first one.
  sigv4::Request req2{"GET", "/", "", {{"Host", "example.amazonaws.com"}}, ""};
  sigv4::Sign(req2, creds, "us-east-1", "service", t);
  ASSERT_EQ(req2.headers.size(), 4u);
  EXPECT_EQ(req2.headers[2].first, "X-Amz-Security-Token");
  // The comma closes the searched text, so the token must be the last signed name and no other may
  // follow it.
  EXPECT_NE(req2.headers[3].second.find("SignedHeaders=host;x-amz-date;x-amz-security-token,"), std::string::npos);
}

TEST(AwsSigV4Suite, EncodingFollowsRfc3986) {
  // The flag says whether a slash stays: false encodes it as %2F, and true keeps it as a path
  // separator.
  EXPECT_EQ(sigv4::URIEncode("a b+c/d~e*", false), "a%20b%2Bc%2Fd~e%2A");
  EXPECT_EQ(sigv4::URIEncode("/a b/", true), "/a%20b/");
  // Lower-case hex digits are accepted, and %zz, which is no escape, passes through unchanged
  // instead of failing.
  EXPECT_EQ(sigv4::URIDecode("a%20b%2fc%zz"), "a b/c%zz");
  // Pairs are sorted by name, and a name without an equals sign gets one, so "c" and "c=" sign
  // alike.
  EXPECT_EQ(sigv4::CanonicalQuery("b=2&a=&c"), "a=&b=2&c=");
  EXPECT_EQ(sigv4::AmzDate(std::chrono::system_clock::from_time_t(0)), "19700101T000000Z");
}

}  // namespace
