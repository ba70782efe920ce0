// The Query request layer against a local server: the signed request it
// sends, the XML it reads, and the texts of AWS's error answers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "aws/aws.hpp"
#include "aws/client.hpp"
#include "aws/sigv4.hpp"

namespace {

using namespace kestro;
using namespace kestro::aws;

// Drives the AWS client end to end inside one process. LocalAws listens on a loopback port, hands
// out the answer a test has set and records what arrives; the AwsClient fixture points the
// endpoint variable at it, so the client needs no test hook. A test therefore sets the answer
// first, then calls the client, then looks at the result or at the recorded request. The later
// tests need no server: they cover the choice of endpoint, the parameters of a stack request and
// the error texts of a failed config load.
struct Answer {
  int status = 200;
  std::string body;
  std::string requestID = "req-123";
};

// The constructor returns only once the server is running, so a test can send at once and the
// destructor finds a server it can stop.
class LocalAws {
 public:
  LocalAws() {
    // The pattern matches any path, so a request sent to a wrong path is still answered and
    // recorded; a test that cares must check the path itself.
    srv_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // httplib runs handlers on its own threads while the test thread reads through Last(), so
        // the list is locked on both sides.
        std::lock_guard<std::mutex> lk(mu_);
        seen_.push_back(req);
      }
      // An empty id sends no header at all. The client then has to take the id from the XML body,
      // as the CreateStack case below expects with 1a2b.
      if (!answer_.requestID.empty()) res.set_header("x-amzn-RequestId", answer_.requestID);
      res.status = answer_.status;
      res.set_content(answer_.body, "text/xml");
    });
    // One request a connection: the client keeps its connections until the
    // process ends, and stop() would wait out their keep-alive time (5 s).
    srv_.set_keep_alive_max_count(1);
    // Binding is separate from listening because the system picks a free port, and url_ needs its
    // number. Parallel test runs thus do not fight over a fixed port.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop(), hence the thread of its own.
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    url_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  // stop() must come first: it makes listen_after_bind() return, and join() would wait forever
  // without it. Leaving out join() would end the process, since a joinable std::thread may not be
  // destroyed.
  ~LocalAws() {
    srv_.stop();
    th_.join();
  }
  // The answer stays in force for all later requests until it is replaced. A test that leaves out
  // rid gets the header value req-123.
  void Answer(int status, std::string body, std::string rid = "req-123") {
    answer_ = {status, std::move(body), std::move(rid)};
  }
  // Returns a copy, so the caller can read it without the lock. At least one request must have
  // arrived, as back() on an empty vector is undefined.
  httplib::Request Last() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_.back();
  }
  const std::string& url() const { return url_; }

 private:
  httplib::Server srv_;
  std::thread th_;
  int port_ = 0;
  std::string url_;
  // The word "struct" is needed here: inside the class the plain name Answer means the method
  // above.
  struct Answer answer_;
  std::mutex mu_;
  std::vector<httplib::Request> seen_;
};

// The region and the key pair are repeated as literals where the signature is recomputed, so a
// change here must be made there too. An empty token stands for long-term keys without a session.
Config TestConfig(const std::string& token = "") {
  return Config{"us-east-1", "default",
                Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", token, "test", std::nullopt}};
}

class AwsClient : public ::testing::Test {
 protected:
  // The server is a member, so it is already listening when SetUp asks for its URL. The service
  // variables are cleared because they win over the general one and would send the requests
  // elsewhere.
  void SetUp() override {
    for (const char* v : {"AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL_CLOUDFORMATION"}) ::unsetenv(v);
    ::setenv("AWS_ENDPOINT_URL", aws.url().c_str(), 1);
  }
  // The server ends with the fixture; a variable left behind would point later tests in this
  // process at a closed port.
  void TearDown() override { ::unsetenv("AWS_ENDPOINT_URL"); }
  LocalAws aws;
};

TEST_F(AwsClient, SendsASignedQueryRequestAndReadsTheResult) {
  aws.Answer(200,
             "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
             "<GetCallerIdentityResult><Arn>arn:aws:sts::123456789012:assumed-role/r/s</Arn>"
             "<Account>123456789012</Account></GetCallerIdentityResult>"
             "<ResponseMetadata><RequestId>req-123</RequestId></ResponseMetadata></GetCallerIdentityResponse>");
  Client client(TestConfig("SESSIONTOKEN"), kSTS);
  // The pair is chosen for its escapes: a space must become %20 and not +, and &, = and / must
  // become %26, %3D and %2F, or the value would break the form body apart.
  auto answer = client.Call("GetCallerIdentity", {{"A b", "c&d=e/f"}});
  ASSERT_TRUE(answer) << model::Text(answer.error());
  // The result is the inner GetCallerIdentityResult element, not the document root: child_value()
  // looks at direct children only, and Arn sits one level below the root's child.
  EXPECT_EQ(std::string(answer->result.child_value("Arn")), "arn:aws:sts::123456789012:assumed-role/r/s");

  httplib::Request req = aws.Last();
  EXPECT_EQ(req.body, "Action=GetCallerIdentity&Version=2011-06-15&A%20b=c%26d%3De%2Ff");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(req.get_header_value("X-Amz-Security-Token"), "SESSIONTOKEN");
  // The signature is recomputed from what arrived.
  std::string amzDate = req.get_header_value("X-Amz-Date");
  // The header names are lower case and sorted, as Signature Version 4 demands. Host is taken from
  // the request since it carries the port picked at run time, and the date since it changes with
  // each run; a fixed expected signature is therefore impossible.
  sigv4::Request sr{"POST",
                    "/",
                    "",
                    {{"content-type", req.get_header_value("Content-Type")},
                     {"host", req.get_header_value("Host")},
                     {"x-amz-date", amzDate},
                     {"x-amz-security-token", "SESSIONTOKEN"}},
                    req.body};
  std::string sig = sigv4::Signature(sr, "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", amzDate, "us-east-1", "sts");
  // The credential scope holds only the day, the first eight characters of the timestamp:
  // 20150830T123600Z gives 20150830.
  EXPECT_EQ(req.get_header_value("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + amzDate.substr(0, 8) +
                "/us-east-1/sts/aws4_request, SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, "
                "Signature=" +
                sig);
}

TEST_F(AwsClient, ErrorAnswersReadLikeTheSdks) {
  struct {
    const Service* svc;
    const char* action;
    int status;
    std::string body;
    // This is the response header's id, while the body may hold one too. The HTML and the empty
    // body have none, so h1 and h2 in the texts can only come from the header.
    const char* rid;
    const char* code;
    // Only the beginning of the text. AlreadyExistsException appears without the words "api
    // error", which the STS codes do get. The cases with status 200 show that success alone is not
    // enough: the body must be whole XML, with the right root and a result element.
    std::string text;
  } cases[] = {
      {&kCloudFormation, "CreateStack", 400,
       "<ErrorResponse xmlns=\"http://cloudformation.amazonaws.com/doc/2010-05-15/\"><Error><Type>Sender</Type>"
       "<Code>AlreadyExistsException</Code><Message>Stack [AcmeSetup] already exists</Message></Error>"
       "<RequestId>1a2b</RequestId></ErrorResponse>",
       "", "AlreadyExistsException",
       "operation error CloudFormation: CreateStack, https response error StatusCode: 400, RequestID: 1a2b, "
       "AlreadyExistsException: Stack [AcmeSetup] already exists"},
      {&kSTS, "GetCallerIdentity", 403,
       "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidClientTokenId</Code><Message>The security token included "
       "in the request is invalid.</Message></Error><RequestId>abc</RequestId></ErrorResponse>",
       "abc", "InvalidClientTokenId",
       "operation error STS: GetCallerIdentity, https response error StatusCode: 403, RequestID: abc, api error "
       "InvalidClientTokenId: The security token included in the request is invalid."},
      {&kSTS, "GetCallerIdentity", 400,
       "<ErrorResponse><Error><Code>ExpiredToken</Code><Message>The security token included in the request is "
       "expired</Message></Error><RequestId>r9</RequestId></ErrorResponse>",
       "r9", "ExpiredToken",
       "operation error STS: GetCallerIdentity, https response error StatusCode: 400, RequestID: r9, api error "
       "ExpiredToken: The security token included in the request is expired"},
      {&kSTS, "GetCallerIdentity", 503, "<html>Service Unavailable", "h1", "DeserializationError",
       "operation error STS: GetCallerIdentity, https response error StatusCode: 503, RequestID: h1, deserialization "
       "failed, failed to decode response error: the answer is not an AWS error document"},
      {&kSTS, "GetCallerIdentity", 500, "", "h2", "UnknownError",
       "operation error STS: GetCallerIdentity, https response error StatusCode: 500, RequestID: h2, api error "
       "UnknownError: UnknownError"},
      {&kSTS, "GetCallerIdentity", 200, "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:x", "t1",
       "DeserializationError",
       "operation error STS: GetCallerIdentity, https response error StatusCode: 200, RequestID: t1, deserialization "
       "failed, failed to decode response body, "},
      {&kSTS, "GetCallerIdentity", 200, "{\"Arn\": \"arn:x\"}", "t2", "DeserializationError",
       "operation error STS: GetCallerIdentity, https response error StatusCode: 200, RequestID: t2, deserialization "
       "failed, failed to decode response body, "},
      {&kSTS, "GetCallerIdentity", 200, "<Other/>", "t3", "DeserializationError",
       "operation error STS: GetCallerIdentity, https response error StatusCode: 200, RequestID: t3, deserialization "
       "failed, failed to decode response body, expected element <GetCallerIdentityResponse>, found <Other>"},
      {&kSTS, "GetCallerIdentity", 200, "<GetCallerIdentityResponse/>", "t4", "DeserializationError",
       "operation error STS: GetCallerIdentity, https response error StatusCode: 200, RequestID: t4, deserialization "
       "failed, failed to decode response body, <GetCallerIdentityResult> is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    aws.Answer(c.status, c.body, c.rid);
    // The client is built anew in each round because the service differs from case to case.
    Client client(TestConfig(), *c.svc);
    Err e = ErrOf(client.Call(c.action, {}));
    // An ASSERT leaves the whole test, not just this round; the lines below would otherwise
    // dereference a null error.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ErrorCode(e), c.code);
    // rfind(text, 0) looks only at position 0, so this is a "starts with" check. It leaves room
    // for the XML parser's own wording after "failed to decode response body, ".
    EXPECT_EQ(e->Error().rfind(c.text, 0), 0u) << e->Error();
    const AWSError* ae = model::As<AWSError>(e);
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->StatusCode, c.status);
  }
}

TEST_F(AwsClient, EchoedSecretsAreMasked) {
  aws.Answer(403,
             "<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code><Message>canonical x-amz-security-token:"
             "TOPSECRETTOKEN and wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY</Message></Error></ErrorResponse>");
  // The config must hold the very token that the answer echoes, as that is the value expected to
  // be masked.
  Client client(TestConfig("TOPSECRETTOKEN"), kSTS);
  Err e = ErrOf(client.Call("GetCallerIdentity", {}));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error().find("TOPSECRETTOKEN"), std::string::npos);
  // Searching for the tail of the secret key also catches a mask that covers only its beginning.
  EXPECT_EQ(e->Error().find("EXAMPLEKEY"), std::string::npos);
  EXPECT_NE(e->Error().find("x-amz-security-token:**** and ****"), std::string::npos) << e->Error();
}

TEST_F(AwsClient, TransportFailure) {
  ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);
  // The general variable now names a port where nothing is expected to listen, replacing the URL
  // from SetUp. No answer arrives, hence status 0 and an empty RequestID in the text; what follows
  // the URL is the system's reason and is left unchecked.
  Client client(TestConfig(), kSTS);
  Err e = ErrOf(client.Call("GetCallerIdentity", {}));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ErrorCode(e), "RequestSendError");
  EXPECT_EQ(e->Error().rfind("operation error STS: GetCallerIdentity, https response error StatusCode: 0, RequestID: "
                             ", request send failed, Post \"http://127.0.0.1:9\": ",
                             0),
            0u)
      << e->Error();
}

// A plain TEST without the fixture, so it clears the variables itself, before and after.
TEST(AwsEndpoints, ServiceVariablesWinOverTheGeneralOne) {
  ::unsetenv("AWS_ENDPOINT_URL");
  ::unsetenv("AWS_ENDPOINT_URL_STS");
  ::unsetenv("AWS_ENDPOINT_URL_CLOUDFORMATION");
  EXPECT_EQ(ResolveEndpoint(kSTS, "eu-west-1"), "https://sts.eu-west-1.amazonaws.com");
  // Regions of the China partition end in amazonaws.com.cn, so the suffix depends on the region
  // and is not a constant.
  EXPECT_EQ(ResolveEndpoint(kCloudFormation, "cn-north-1"), "https://cloudformation.cn-north-1.amazonaws.com.cn");
  ::setenv("AWS_ENDPOINT_URL", "http://all", 1);
  ::setenv("AWS_ENDPOINT_URL_STS", "http://sts-only", 1);
  EXPECT_EQ(ResolveEndpoint(kSTS, "eu-west-1"), "http://sts-only");
  // The STS variable is still set here, which shows that it does not spill over to another
  // service.
  EXPECT_EQ(ResolveEndpoint(kCloudFormation, "eu-west-1"), "http://all");
  ::setenv("AWS_ENDPOINT_URL_CLOUDFORMATION", "http://cf-only", 1);
  EXPECT_EQ(ResolveEndpoint(kCloudFormation, "eu-west-1"), "http://cf-only");
  ::unsetenv("AWS_ENDPOINT_URL");
  ::unsetenv("AWS_ENDPOINT_URL_STS");
  ::unsetenv("AWS_ENDPOINT_URL_CLOUDFORMATION");
}

TEST(AwsCloudFormation, StackRequestHoldsTwoParametersAndThreeCapabilities) {
  // Four arguments become nine entries: the name, the template URL, two key and value pairs
  // numbered from 1, and three capabilities that do not depend on the arguments.
  Params p = cf::StackRequest("AcmeSetup", "https://t/x.yaml", "arn:aws:iam::9:role/v", "ext-1");
  Params want{{"StackName", "AcmeSetup"},
              {"TemplateURL", "https://t/x.yaml"},
              {"Parameters.member.1.ParameterKey", "VelakestroRoleARN"},
              {"Parameters.member.1.ParameterValue", "arn:aws:iam::9:role/v"},
              {"Parameters.member.2.ParameterKey", "ExternalId"},
              {"Parameters.member.2.ParameterValue", "ext-1"},
              {"Capabilities.member.1", "CAPABILITY_IAM"},
              {"Capabilities.member.2", "CAPABILITY_NAMED_IAM"},
              {"Capabilities.member.3", "CAPABILITY_AUTO_EXPAND"}};
  EXPECT_EQ(p, want);
}

TEST(AwsCloudFormation, ConfigFailuresAreWrappedTwice) {
  ::setenv("AWS_CONFIG_FILE", "/nonexistent/config", 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials", 1);
  cf svc;
  model::Context ctx;
  // Both settings files are missing, so the profile "ghost" cannot be found and the call ends with
  // the config error. CreateStack puts two prefixes before it.
  Err e = ErrOf(svc.CreateStack(ctx, "ghost", "S", "u", "r", "x"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(),
            "create cloudformation client: failed to get config, err: SharedConfigLoadError: failed to get shared "
            "config profile, ghost");
  // The code is found through both wrappers, so callers can branch on it without parsing the text.
  EXPECT_EQ(ErrorCode(e), "SharedConfigLoadError");
  stsService sts;
  e = ErrOf(sts.GetUserARN("ghost"));
  ASSERT_NE(e, nullptr);
  // GetUserARN passes the same failure on without any prefix.
  EXPECT_EQ(e->Error(), "SharedConfigLoadError: failed to get shared config profile, ghost");
  ::unsetenv("AWS_CONFIG_FILE");
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
}

}  // namespace
