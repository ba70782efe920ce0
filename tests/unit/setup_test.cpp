// The cloud set-up's account ID and stack-failure message.
#include <gtest/gtest.h>

#include "commands/setup/setup.hpp"

namespace {

using namespace kestro;
using kestro::commands::getAccountIDFromARN;
using kestro::commands::validateAWSError;

// The ID is whatever stands between the fourth and fifth colon, and text with fewer than five
// fields gives an empty string. So "arn:aws:sts:" has four fields and "arn:aws:sts::" has an empty
// fifth, yet both expect "".
TEST(SetupAccountID, FifthFieldOfTheArn) {
  struct {
    const char* arn;
    const char* id;
  } cases[] = {
      {"arn:aws:sts::123456789012:assumed-role/Admin/me", "123456789012"},
      {"arn:aws:iam::210987654321:user/dev", "210987654321"},
      {"arn:aws:sts::123456789012", "123456789012"},
      {"arn:aws:sts:", ""},
      {"arn:aws:sts::", ""},
      {"not-an-arn", ""},
      {"", ""},
      {"a:b:c:d::f", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getAccountIDFromARN(c.arn), c.id) << c.arn;
}

// With a request ID and an AlreadyExistsException both in the error, the long SDK text shrinks to
// two lines. The ID ends before the comma, and the message is what follows the exception's marker.
TEST(SetupAWSError, CouldntFormWithRequestIDAndMessage) {
  Err e = model::New(
      "create stack: operation error CloudFormation: CreateStack, https response error StatusCode: 400, RequestID: "
      "1a2b, AlreadyExistsException: Stack [AcmeSetup] already exists");
  EXPECT_EQ(validateAWSError("123456789012", e),
            "Couldn't install `Velakestro` on an AWS account `123456789012`:\n  RequestID: 1a2b\n  Message: Stack "
            "[AcmeSetup] already exists");
}

// A repeated marker ends the value begun by the first one, and the space before it is kept.
TEST(SetupAWSError, MarkersTakenUpToASecondOccurrence) {
  Err e = model::New("x RequestID: r1, y AlreadyExistsException: first AlreadyExistsException: second");
  EXPECT_EQ(validateAWSError("1", e),
            "Couldn't install `Velakestro` on an AWS account `1`:\n  RequestID: r1\n  Message: first ");
  // The second RequestID marker comes before any comma, so the value is "r2 " with its trailing
  // space and r3 is dropped.
  e = model::New("RequestID: r2 RequestID: r3, AlreadyExistsException: m");
  EXPECT_EQ(validateAWSError("1", e),
            "Couldn't install `Velakestro` on an AWS account `1`:\n  RequestID: r2 \n  Message: m");
}

TEST(SetupAWSError, CloudntFormWithTheWholeText) {
  // Each text lacks something the short form needs: the exception, the request ID, a non-empty
  // request ID, or both markers.
  const char* texts[] = {
      "create stack: operation error CloudFormation: CreateStack, https response error StatusCode: 403, RequestID: "
      "9z, api error AccessDenied: not allowed",
      "create stack: AlreadyExistsException: Stack [X] already exists",
      "create stack: operation error CloudFormation: CreateStack, https response error StatusCode: 0, RequestID: , "
      "request send failed, AlreadyExistsException: odd",
      "create cloudformation client: failed to get config, err: MissingRegion: no AWS region",
  };
  for (const char* t : texts) {
    // The error text must come through unaltered after the indent, and an empty account ID still
    // gets its pair of backticks.
    EXPECT_EQ(validateAWSError("", model::New(t)),
              std::string("Cloudn't install `Velakestro` on an AWS account ``:\n  ") + t);
  }
}

}  // namespace
