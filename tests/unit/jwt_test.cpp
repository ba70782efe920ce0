// Token verification: base64url, the key set, the RSA key rules, every
// signature method, the time claims, and the whole routine against a local
// key-set server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/api_server.hpp"
#include "auth/auth.hpp"
#include "auth/jwt.hpp"
#include "auth/key_set_cache.hpp"
#include "result_assert.hpp"

namespace fs = std::filesystem;
using namespace kestro;
using kestro::testing::Into;
using kestro::testing::Took;
using namespace kestro::auth;
using nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

// Makes RSA keys, key sets and signed tokens with OpenSSL and checks which ones the verifier
// accepts, and with what error text it refuses the rest. Token encodes the header and claims with
// B64URL and has Sign sign that text; the result goes straight to jwt::VerifyToken, or as an
// authorization value or stored setting through the routines that fetch the key set. Those fetch
// it from KeySetServer, which answers on its own threads with the body the test stored last. Key
// and OtherKey are shared by the tests, so that a token signed by one can be held against the
// other. The last tests cover reading a subject unverified and the age rules of a kept key set.
std::string B64URL(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the extra 1. One input byte needs 4 * ((1 + 2) / 3) + 1 = 5.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off; otherwise the loop below would
  // meet it first and strip no padding.
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

// An RSA key pair made once per process (key generation is slow).
struct KeyPair {
  EVP_PKEY* pkey = nullptr;
  std::string n, e;  // big-endian bytes
  // Generates the pair and copies out its public numbers as minimal big-endian bytes, the form a
  // key set carries once they are base64url encoded. For 2048 bits the modulus takes 256 bytes.
  explicit KeyPair() {
    pkey = EVP_RSA_gen(2048);
    // Null asks EVP_PKEY_get_bn_param to allocate the number, which the caller then has to free.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, "n", &bn);
    n.resize(BN_num_bytes(bn));
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(n.data()));
    BN_free(bn);
    // Must be null again: given a pointer, the next call would write into the BIGNUM just freed.
    bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, "e", &bn);
    e.resize(BN_num_bytes(bn));
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(e.data()));
    BN_free(bn);
  }
  // Skips the key-set parsing, so signature tests do not depend on KeyFromSet. The exponent still
  // passes through ExponentFromBytes.
  jwt::RSAKey Public() const {
    jwt::RSAKey k;
    k.modulus = n;
    k.exponent = jwt::ExponentFromBytes(e);
    return k;
  }
  json JWK() const { return json{{"kty", "RSA"}, {"kid", "k1"}, {"use", "sig"}, {"n", B64URL(n)}, {"e", B64URL(e)}}; }
};

// The local static is built on the first call and then lives to the end of the process, so the
// returned reference stays valid and tests that need no key do not pay for one.
const KeyPair& Key() {
  static KeyPair k;
  return k;
}
const KeyPair& OtherKey() {
  static KeyPair k;
  return k;
}

// Reads the method from its name: the first letter picks the family (H for HMAC, P for PSS,
// anything else PKCS #1 v1.5) and the text from the third character on picks the digest. Whatever
// is not 256 or 384 falls to SHA512, so callers must pass a real method name; Token keeps "none"
// away from here.
std::string Sign(const KeyPair& kp, const std::string& alg, const std::string& input) {
  const char* md = alg.substr(2) == "256" ? "SHA256" : alg.substr(2) == "384" ? "SHA384" : "SHA512";
  // The HMAC key is the public modulus, so the token is properly signed for a verifier that would
  // take the RSA key as a shared secret. The test expects a refusal for the key's type, not for a
  // wrong signature.
  if (alg[0] == 'H') {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_get_digestbyname(md), kp.n.data(), static_cast<int>(kp.n.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Filled in by EVP_DigestSignInit_ex and owned by ctx, so it must not be freed on its own.
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit_ex(ctx, &pctx, md, nullptr, nullptr, kp.pkey, nullptr);
  if (alg[0] == 'P') {
    // PSS has to be set after the init call, which creates pctx, and before signing. The salt is
    // as long as the digest, as the PS methods require.
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t len = 0;
  // With no output buffer this reports the largest possible signature size, 256 bytes for these
  // keys. The second call writes the signature and sets len to what it used.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// signWith: the method actually used to sign (defaults to alg).
std::string Token(const json& claims, const std::string& alg = "RS256", const KeyPair& kp = Key(),
                  std::string signWith = "") {
  // With signWith the header can claim one method while the signature is made with another.
  // Token(claims, "XY256", Key(), "RS256") names an unknown method over a sound RS256 signature.
  if (signWith.empty()) signWith = alg;
  std::string input = B64URL(json{{"alg", alg}, {"typ", "JWT"}}.dump()) + "." + B64URL(claims.dump());
  // An unsigned token still ends in a dot, so it has three segments and reaches the check of the
  // method instead of failing on the count.
  std::string sig = alg == "none" ? "" : Sign(kp, signWith, input);
  return input + "." + B64URL(sig);
}

int64_t Now() { return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count(); }

// Gives the error text, or an empty string when the token is accepted, so tables can hold both
// outcomes in one column. The default key is the one Token signs with by default.
std::string VerifyText(const std::string& token, const jwt::RSAKey& key = Key().Public()) {
  auto claims = jwt::VerifyToken(token, key, Clock::now());
  return claims ? "" : claims.error()->Error();
}

}  // namespace

TEST(DecodeBase64URL, Table) {
  struct Case {
    std::string in;
    std::string out;  // expected bytes
    std::string err;  // expected error, empty for none
  };
  // A lone leftover character carries 6 bits, less than a byte, so it is an error, reported where
  // its group starts: "YWJjZ" is one full group and then "Z" at offset 4. Misplaced padding is
  // reported where it goes wrong: "Y===" at its first "=", offset 1, and "YQ==YQ==" at the first
  // character after the padding, offset 4.
  for (const Case& k : std::vector<Case>{
           {"AQAB", std::string("\x01\x00\x01", 3), ""},
           {"", "", ""},
           {"YQ", "a", ""},    // remainder 2: "==" appended
           {"YWI", "ab", ""},  // remainder 3: "=" appended
           {"YWJj", "abc", ""},
           {"YQ==", "a", ""},                                     // already padded
           {"-_8", "\xfb\xff", ""},                               // the URL alphabet
           {"+/8", "\xfb\xff", ""},                               // the standard alphabet passes through
           {"YWJjZ", "", "illegal base64 data at input byte 4"},  // remainder 1
           {"Y", "", "illegal base64 data at input byte 0"},
           {"YW!j", "", "illegal base64 data at input byte 2"},
           {"Y===", "", "illegal base64 data at input byte 1"},
           {"YQ=x", "", "illegal base64 data at input byte 2"},
           {"YQ==YQ==", "", "illegal base64 data at input byte 4"},
           {"YW Jj", "", "illegal base64 data at input byte 2"},
       }) {
    std::string out;
    Err e = Into(jwt::decodeBase64URL(k.in), out);
    if (k.err.empty()) {
      EXPECT_EQ(e, nullptr) << k.in << ": " << model::Text(e);
      EXPECT_EQ(out, k.out) << k.in;
    } else {
      ASSERT_NE(e, nullptr) << k.in;
      EXPECT_EQ(e->Error(), k.err) << k.in;
    }
  }
}

TEST(Exponent, KeepsTheLow64Bits) {
  // The bytes are read with the highest first: 1 * 65536 + 0 * 256 + 1 = 65537.
  EXPECT_EQ(jwt::ExponentFromBytes(std::string("\x01\x00\x01", 3)), 65537u);
  EXPECT_EQ(jwt::ExponentFromBytes(""), 0u);
  // Eight bytes are the most that fit, and they fill the value exactly.
  EXPECT_EQ(jwt::ExponentFromBytes(std::string(8, '\xff')), UINT64_MAX);
  // Nine bytes: the leading one falls off.
  EXPECT_EQ(jwt::ExponentFromBytes(std::string("\x07\x00\x00\x00\x00\x00\x01\x00\x01", 9)), 65537u);
}

TEST(Exponent, OnlyTheLow64BitsVerify) {
  // A key set whose "e" carries extra high bytes still verifies: only the low
  // 64 bits count.
  json set{{"keys", json::array({Key().JWK()})}};
  // Eleven bytes: the leading 05 and the two zeros after it lie above the low 64 bits, and the
  // eight that remain make 65537, the exponent the key really has.
  set["keys"][0]["e"] = B64URL(std::string("\x05\x00\x00\x00\x00\x00\x00\x00\x01\x00\x01", 11));
  jwt::RSAKey key;
  ASSERT_TRUE(Took(jwt::KeyFromSet(set), key));
  EXPECT_EQ(key.exponent, 65537u);
  EXPECT_EQ(VerifyText(Token({{"sub", "u1"}}), key), "");

  jwt::RSAKey tiny = Key().Public();
  // An exponent of 1 is refused for its size before the signature counts. With 3 the size passes
  // and the signature check itself fails, because the token was signed for 65537.
  tiny.exponent = 1;
  EXPECT_EQ(VerifyText(Token({{"sub", "u1"}}), tiny), "crypto/rsa: public exponent too small");
  tiny.exponent = 3;
  EXPECT_EQ(VerifyText(Token({{"sub", "u1"}}), tiny), "crypto/rsa: verification error");
}

TEST(KeySet, Shapes) {
  json rsa = Key().JWK();
  json ec{{"kty", "EC"}, {"crv", "P-256"}, {"x", "AA"}, {"y", "AA"}};
  struct Case {
    std::string name;
    json set;
    std::string err;     // empty: the key is found
    std::string action;  // the log entry of the failure
  };
  // Four copies of the good key, with one member spoiled in each, so a failure can come from that
  // member alone.
  json badN = rsa, badE = rsa, noN = rsa, numE = rsa;
  badN["n"] = "AB!C";
  badE["e"] = "A";
  noN.erase("n");
  numE["e"] = 65537;
  // Entries are examined in order up to the first RSA key: a 42 after it does no harm, while a
  // text before it fails the set. In nlohmann's braces, a list made up of pairs that start with a
  // text becomes an object and other lists become arrays, so the brace depth decides whether
  // "keys" is an array here.
  for (const Case& k : std::vector<Case>{
           {"rsa only", {{"keys", {rsa}}}, "", ""},
           {"EC first, RSA second", {{"keys", {ec, rsa}}}, "", ""},
           {"RSA first, garbage after", {{"keys", {rsa, 42}}}, "", ""},
           {"only EC", {{"keys", {ec}}}, "the key set has no RSA key", "GetUserIDFromToken.foundKey"},
           {"empty keys", {{"keys", json::array()}}, "the key set has no RSA key", "GetUserIDFromToken.foundKey"},
           {"kty in lower case",
            {{"keys", {{{"kty", "rsa"}, {"n", "AQAB"}, {"e", "AQAB"}}}}},
            "the key set has no RSA key",
            "GetUserIDFromToken.foundKey"},
           {"no keys", {{"other", 1}}, "the key set has no \"keys\" array", "GetUserIDFromToken.keys"},
           {"keys not an array",
            {{"keys", {{"kty", "RSA"}}}},
            "the key set has no \"keys\" array",
            "GetUserIDFromToken.keys"},
           {"entry not an object", {{"keys", {"RSA", rsa}}}, "key set entry 0 is not a JSON object", ""},
           {"kty not a text", {{"keys", {{{"kty", 1}}, rsa}}}, "key set entry 0 has no \"kty\" text", ""},
           {"n not decodable",
            {{"keys", {badN}}},
            "illegal base64 data at input byte 2",
            "GetUserIDFromToken.decodeBase64URL n"},
           {"e not decodable",
            {{"keys", {badE}}},
            "illegal base64 data at input byte 0",
            "GetUserIDFromToken.decodeBase64URL e"},
           {"n missing", {{"keys", {noN}}}, "the RSA key has no \"n\" text", ""},
           {"e not a text", {{"keys", {numE}}}, "the RSA key has no \"e\" text", ""},
       }) {
    jwt::RSAKey key;
    Err e = Into(jwt::KeyFromSet(k.set), key);
    const auto* rejected = model::As<jwt::KeySetRejectedError>(e);
    if (k.err.empty()) {
      ASSERT_EQ(e, nullptr) << k.name << ": " << model::Text(e);
      EXPECT_EQ(key.modulus, Key().n) << k.name;
      EXPECT_EQ(key.exponent, 65537u) << k.name;
    } else {
      ASSERT_NE(e, nullptr) << k.name;
      EXPECT_EQ(e->Error(), k.err) << k.name;
      // Each refusal must be of this type, even where no log action is set, since the action is
      // read from it on the next line.
      ASSERT_NE(rejected, nullptr) << k.name;
      EXPECT_EQ(rejected->LogAction, k.action) << k.name;
    }
  }
}

TEST(VerifyToken, SignatureMethods) {
  json claims{{"sub", "user-1"}, {"exp", Now() + 600}};
  for (std::string alg : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"}) {
    json out;
    ASSERT_TRUE(Took(jwt::VerifyToken(Token(claims, alg), Key().Public(), Clock::now()), out)) << alg;
    EXPECT_EQ(out["sub"], "user-1") << alg;
    // The same claims and method signed by the other key must fail, which shows that the
    // acceptance above rests on the key.
    EXPECT_EQ(VerifyText(Token(claims, alg, OtherKey())), "crypto/rsa: verification error") << alg << " other key";
  }
  struct Case {
    std::string token, err;
  };
  std::string good = Token(claims);
  std::string tampered = good;
  // Change the payload but keep the signature.
  size_t d1 = good.find('.'), d2 = good.rfind('.');
  // The first piece keeps the header with its dot and the last keeps the dot with the old
  // signature, so the result is well formed and only the signature can give it away.
  tampered = good.substr(0, d1 + 1) + B64URL(json{{"sub", "admin"}, {"exp", Now() + 600}}.dump()) + good.substr(d2);
  // The last two rows expect a complaint about the header or claims although their signatures no
  // longer match, so both parts are parsed before the signature is checked. In the "=" row the
  // header is 36 characters long, so the added one starts a new group at offset 36, which is d1.
  for (const Case& k : std::vector<Case>{
           {Token(claims, "HS256"), "key is of invalid type"},
           {Token(claims, "HS512"), "key is of invalid type"},
           {Token(claims, "none"), "'none' signature type is not allowed"},
           {Token(claims, "ES256", Key(), "RS256"), "key is of invalid type"},
           {Token(claims, "XY256", Key(), "RS256"), "signing method (alg) is unavailable."},
           {Token(claims, "RS256", Key(), "PS256"), "crypto/rsa: verification error"},
           {Token(claims, "PS256", Key(), "RS256"), "crypto/rsa: verification error"},
           {Token(claims, "RS512", Key(), "RS256"), "crypto/rsa: verification error"},
           {tampered, "crypto/rsa: verification error"},
           {"a.b", "token contains an invalid number of segments"},
           {good + ".x", "token contains an invalid number of segments"},
           {"", "token contains an invalid number of segments"},
           {good.substr(0, d1) + "=" + good.substr(d1), "illegal base64 data at input byte " + std::to_string(d1)},
           {B64URL("[1]") + good.substr(d1), "the token header is not a JSON object"},
           {good.substr(0, d1 + 1) + B64URL("\"x\"") + good.substr(d2), "the token claims are not a JSON object"},
       }) {
    EXPECT_EQ(VerifyText(k.token), k.err) << k.token.substr(0, 60);
  }
}

TEST(VerifyToken, TimeClaimsWithoutLeeway) {
  // Read once for the whole table, while VerifyText reads the clock again for each row. The 60
  // second margins keep a slow run from changing a result.
  int64_t now = Now();
  struct Case {
    std::string name;
    json claims;
    std::string err;
  };
  // Zero is a real time long past, not a missing claim, whereas null counts as missing. When a
  // token is both expired and not yet valid, the expiry is what gets reported.
  for (const Case& k : std::vector<Case>{
           {"no time claims", {{"sub", "u"}}, ""},
           {"exp ahead", {{"exp", now + 60}}, ""},
           {"exp one second ago", {{"exp", now - 1}}, "Access token is expired"},
           {"exp long ago", {{"exp", 1000}}, "Access token is expired"},
           {"exp zero", {{"exp", 0}}, "Access token is expired"},
           {"exp fractional ahead", {{"exp", now + 60.5}}, ""},
           {"nbf passed", {{"nbf", now - 5}}, ""},
           {"nbf ahead", {{"nbf", now + 60}}, "Token is not valid yet"},
           {"iat passed", {{"iat", now - 5}}, ""},
           {"iat ahead", {{"iat", now + 60}}, "Token used before issued"},
           {"expired and not yet valid", {{"exp", now - 5}, {"nbf", now + 60}}, "Access token is expired"},
           {"exp as text", {{"exp", std::to_string(now + 60)}}, "token claim \"exp\" is not a number"},
           {"exp null", {{"exp", nullptr}}, ""},
       }) {
    EXPECT_EQ(VerifyText(Token(k.claims)), k.err) << k.name;
  }
  // Exactly at "exp" the token has expired.
  Err e = ErrOf(jwt::VerifyToken(Token({{"exp", now}}), Key().Public(), Clock::time_point(std::chrono::seconds(now))));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "Access token is expired");
  // The same claim one second earlier is accepted, which pins the limit: valid while the time is
  // less than "exp". Both calls pass a fixed time, so the wall clock plays no part.
  e = ErrOf(jwt::VerifyToken(Token({{"exp", now}}), Key().Public(), Clock::time_point(std::chrono::seconds(now - 1))));
  EXPECT_EQ(e, nullptr);
}

namespace {

// A key set served on 127.0.0.1 with a body the test chooses.
class KeySetServer {
 public:
  // Sets up the route, binds, and only then starts the thread. The port is thus known when the
  // constructor returns and URL() can be used at once.
  KeySetServer() {
    svr.Get("/.well-known/jwks.json", [this](const httplib::Request&, httplib::Response& res) {
      // Runs on a server thread while the test may call Serve, hence the atomic counter and the
      // lock around body and status.
      ++hits;
      std::lock_guard<std::mutex> lk(mu);
      res.status = status;
      res.set_content(body, "application/json");
    });
    // One request a connection: the client keeps its connections until the
    // process ends, and stop() would wait out their keep-alive time (5 s).
    svr.set_keep_alive_max_count(1);
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
  }
  // The listening call has to end before the join can return, so stop() comes first. The members
  // the handler uses outlive the thread this way.
  ~KeySetServer() {
    svr.stop();
    thread.join();
  }
  // Body and status change under one lock, so an answer cannot mix the new body with the old
  // status.
  void Serve(const std::string& b, int s = 200) {
    std::lock_guard<std::mutex> lk(mu);
    body = b;
    status = s;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/.well-known/jwks.json"; }

  httplib::Server svr;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  std::string body;
  int status = 200;
  std::atomic<int> hits{0};
};

std::string KeySetJSON() { return json{{"keys", {Key().JWK()}}}.dump(); }

}  // namespace

TEST(Verify, AgainstAKeySetServer) {
  KeySetServer ks;
  config::Configs conf;
  conf.JWKSUrl = ks.URL();
  std::string token = Token({{"sub", "user-42"}, {"exp", Now() + 600}});
  struct Case {
    std::string name, body;
    int status;
    std::string authorization, userID, err;
  };
  // The value is split at single spaces and the second word is taken as the token. With two spaces
  // that word is empty, which is why the error is about segments and not about a missing token.
  // The nesting row uses 101 brackets, one more than the limit of 100.
  for (const Case& k : std::vector<Case>{
           {"bearer value", KeySetJSON(), 200, "Bearer " + token, "user-42", ""},
           {"a third word is ignored", KeySetJSON(), 200, "Bearer " + token + " extra", "user-42", ""},
           {"any scheme word", KeySetJSON(), 200, "Token " + token, "user-42", ""},
           {"status not examined", KeySetJSON(), 500, "Bearer " + token, "user-42", ""},
           {"bare token", KeySetJSON(), 200, token, "", "the authorization value has no token after the scheme word"},
           {"two spaces", KeySetJSON(), 200, "Bearer  " + token, "", "token contains an invalid number of segments"},
           {"key set not JSON", "<html>", 200, "Bearer " + token, "",
            "the key set: invalid JSON at line 1, column 1: unexpected '<'"},
           {"key set too deep", std::string(101, '[') + std::string(101, ']'), 200, "Bearer " + token, "",
            "the key set: invalid JSON: nested deeper than 100 levels"},
           {"key set a list", "[]", 200, "Bearer " + token, "", "the key set is not a JSON object"},
           {"no RSA key", R"({"keys":[{"kty":"EC"}]})", 200, "Bearer " + token, "", "the key set has no RSA key"},
       }) {
    ks.Serve(k.body, k.status);
    std::string userID;
    Err e = Into(api::GetUserIDFromToken(conf, k.authorization), userID);
    if (k.err.empty()) {
      EXPECT_EQ(e, nullptr) << k.name << ": " << model::Text(e);
      EXPECT_EQ(userID, k.userID) << k.name;
    } else {
      ASSERT_NE(e, nullptr) << k.name;
      // Compares the start only, so the error may go on after the expected text.
      EXPECT_EQ(e->Error().rfind(k.err, 0), 0u) << k.name << ": " << e->Error();
    }
  }
  // A verified token without a text "sub" gives an empty user ID.
  ks.Serve(KeySetJSON());
  for (json claims : {json{{"exp", Now() + 60}}, json{{"sub", 42}}}) {
    // A value that must be overwritten: an empty start could not tell an empty user ID from one
    // that was never stored.
    std::string userID = "stale";
    ASSERT_TRUE(Took(api::GetUserIDFromToken(conf, "Bearer " + Token(claims)), userID));
    EXPECT_EQ(userID, "");
  }
}

// Relies on nothing listening on this loopback port. The error has to name the method and address;
// the reason after them is left open.
TEST(Verify, UnreachableKeySet) {
  config::Configs conf;
  conf.JWKSUrl = "http://127.0.0.1:9/.well-known/jwks.json";
  Err e = ErrOf(api::GetUserIDFromToken(conf, "Bearer " + Token({{"sub", "u"}})));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error().rfind("Get \"http://127.0.0.1:9/.well-known/jwks.json\": ", 0), 0u) << e->Error();
}

namespace {

// Gives each test a home directory, a key-set server and a service of its own, so settings and hit
// counts do not carry over. HOME belongs to the whole process, so TearDown must put it back, and
// these tests cannot run on parallel threads.
class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("kestro-validate-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home / ".kestro");
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    // Has to come before the first Validate, which looks for the settings below HOME, where
    // Settings writes them.
    setenv("HOME", home.c_str(), 1);
    conf.JWKSUrl = ks.URL();
    ks.Serve(KeySetJSON());
  }
  void TearDown() override {
    setenv("HOME", oldHome.c_str(), 1);
    fs::remove_all(home);
  }
  // Replaces the whole file. The unnamed stream is destroyed at the end of the statement, so the
  // text is on disk before Validate reads it.
  void Settings(const std::string& text) { std::ofstream(home / ".kestro" / "environment.yaml") << text; }
  std::string Validate() {
    Err e = svc.Validate(conf);
    return e ? e->Error() : "";
  }

  fs::path home;
  std::string oldHome;
  KeySetServer ks;
  config::Configs conf;
  // Declared before svc, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse, so the pointer stays valid for the life of the service.
  config_manager::vCfg store;
  auth::authService svc{&store};
};

}  // namespace

TEST_F(ValidateTest, NoTokenFailsWithoutFetchingTheKeySet) {
  Settings("telemetry: true\n");
  EXPECT_EQ(Validate(), "Token not found in environment configuration. ");
  Settings("token: \"\"\n");
  EXPECT_EQ(Validate(), "Token not found in environment configuration. ");
  // Neither a missing token nor an empty one may cost a request.
  EXPECT_EQ(ks.hits, 0);
}

TEST_F(ValidateTest, StoredTokenIsReadAfreshEachCall) {
  // The same service sees three settings files in turn, and the outcome must follow the file:
  // expired, accepted, then signed by the wrong key.
  Settings("token: Bearer " + Token({{"sub", "u"}, {"exp", Now() - 1}}) + "\n");
  EXPECT_EQ(Validate(), "Token is not valid: Access token is expired ");
  Settings("token: Bearer " + Token({{"sub", "u"}, {"exp", Now() + 60}}) + "\n");
  EXPECT_EQ(Validate(), "");
  Settings("token: Bearer " + Token({{"sub", "u"}}, "RS256", OtherKey()) + "\n");
  EXPECT_EQ(Validate(), "Token is not valid: crypto/rsa: verification error ");
  // One fetch for each of the three calls, failed ones included. The handler sets no caching
  // headers, and an answer without them is not kept, as the FreshnessOf table below shows.
  EXPECT_EQ(ks.hits, 3) << "the key set is fetched on every verification";
}

TEST_F(ValidateTest, UnreadableSettings) {
  Settings("token: [unclosed\n");
  // The YAML parser's own message does not show up in the text.
  EXPECT_EQ(Validate(), "Failed to read config. ");
}

TEST(RunToken, TheAuthorizationValueAndItsSubject) {
  // KESTRO_TOKEN: a bare token gets its scheme; a whole value is kept; a
  // line break of a pasted secret goes.
  struct Case {
    std::string text, value;
  };
  // Blanks at the ends go first. What remains is taken as a whole value if it has a space inside,
  // whatever the first word is, and gets "Bearer " in front otherwise. Blank input stays empty
  // instead of becoming a scheme without a token.
  for (const Case& k : std::vector<Case>{{"abc.def.ghi", "Bearer abc.def.ghi"},
                                         {"Bearer abc.def.ghi", "Bearer abc.def.ghi"},
                                         {"  abc.def.ghi\n", "Bearer abc.def.ghi"},
                                         {"Token abc", "Token abc"},
                                         {"", ""},
                                         {" \n", ""}}) {
    EXPECT_EQ(config::RunTokenAuthorization(k.text), k.value) << k.text;
  }
  // {"sub":"ci-bot"} and {"sub":7}, unsigned: only read, never trusted.
  EXPECT_EQ(auth::SubjectOf("Bearer e30.eyJzdWIiOiJjaS1ib3QifQ.sig"), "ci-bot");
  // The scheme word is optional here, while GetUserIDFromToken refuses a bare token.
  EXPECT_EQ(auth::SubjectOf("eyJ4IjoxfQ.eyJzdWIiOiJjaS1ib3QifQ.x"), "ci-bot");
  // A subject that is not a text, a value without three segments and a payload that does not
  // decode all give an empty string, so a caller cannot tell these cases apart.
  EXPECT_EQ(auth::SubjectOf("Bearer e30.eyJzdWIiOjd9.sig"), "");
  EXPECT_EQ(auth::SubjectOf("Bearer not-a-token"), "");
  EXPECT_EQ(auth::SubjectOf("Bearer a.!!!.c"), "");
}

TEST(KeptKeySet, CachingHeadersAsHttpReadsThem) {
  struct Case {
    std::string name;
    http::Headers headers;
    bool keep;
    std::int64_t maxAge, age;
  };
  // An answer is worth keeping if it has a positive max-age or an etag to ask again with, unless
  // no-store forbids it. The two fields are independent: no-store leaves maxAge at 600, while
  // no-cache sets it to 0. A number too large to hold is cut to INT32_MAX instead of being treated
  // as unreadable.
  for (const Case& c : std::vector<Case>{
           {"none", {}, false, 0, 0},
           {"max-age", {{"cache-control", "max-age=600"}}, true, 600, 0},
           {"any case, spaces, other directives",
            {{"cache-control", "public , MAX-AGE = 60, must-revalidate"}},
            true,
            60,
            0},
           {"quoted", {{"cache-control", "max-age=\"30\""}}, true, 30, 0},
           {"the first max-age counts",
            {{"cache-control", "max-age=10"}, {"cache-control", "max-age=99"}},
            true,
            10,
            0},
           {"no-store wins", {{"cache-control", "max-age=600, no-store"}, {"etag", "\"a\""}}, false, 600, 0},
           {"unreadable is stale", {{"cache-control", "max-age=soon"}}, false, 0, 0},
           {"negative is stale", {{"cache-control", "max-age=-5"}}, false, 0, 0},
           {"no-cache is stale", {{"cache-control", "no-cache, max-age=600"}}, false, 0, 0},
           {"an etag alone revalidates", {{"etag", "W/\"v1\""}}, true, 0, 0},
           {"age", {{"cache-control", "max-age=600"}, {"age", "100"}}, true, 600, 100},
           {"huge", {{"cache-control", "max-age=99999999999999999999"}}, true, INT32_MAX, 0},
       }) {
    SCOPED_TRACE(c.name);
    http::Response r;
    r.headers = c.headers;
    jwt::Freshness f = jwt::FreshnessOf(r);
    EXPECT_EQ(f.Keep(), c.keep);
    EXPECT_EQ(f.maxAge, c.maxAge);
    EXPECT_EQ(f.age, c.age);
  }
}

// Fresh means an age of at least 0 and less than maxAge. Made at 1000 with 60 seconds, the set is
// fresh at 1059 (age 59) and stale at 1060 (age 60).
TEST(KeptKeySet, FreshOnlyWithinItsAge) {
  jwt::KeptKeySet k;
  k.madeAt = 1000;
  k.maxAge = 60;
  auto at = [](std::int64_t s) { return Clock::time_point(std::chrono::seconds(s)); };
  EXPECT_TRUE(k.FreshAt(at(1000)));
  EXPECT_TRUE(k.FreshAt(at(1059)));
  EXPECT_FALSE(k.FreshAt(at(1060)));
  // A clock set back says nothing about the age.
  EXPECT_FALSE(k.FreshAt(at(999)));
}
