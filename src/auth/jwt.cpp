#include "auth/jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "auth/key_set_cache.hpp"
#include "config_manager/json_text.hpp"
#include "http/http.hpp"
#include "logger/logger.hpp"
#include "platform/thread.hpp"
#include "util/nesting.hpp"

namespace kestro::auth::jwt {

using nlohmann::json;

namespace {

bool IsStdBase64Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

Err Corrupt(size_t at) { return model::Errorf("illegal base64 data at input byte {}", at); }

// Checks padded standard base64 the way a strict-padding decoder reads it
// (line breaks are skipped) and reports where it first goes wrong.
Err CheckPaddedBase64(const std::string& src) {
  // si counts input bytes, line breaks included, so reported positions fit the text as given; j
  // counts places within the current group of four.
  size_t si = 0;
  const size_t n = src.size();
  while (true) {
    for (int j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) return nullptr;
        // The input ended inside a group, and the group's start is reported: "QUJDRA" ends at si 6
        // with j 2, which gives 4.
        return Corrupt(si - j);
      }
      unsigned char in = static_cast<unsigned char>(src[si]);
      ++si;
      if (IsStdBase64Char(in)) continue;
      if (in == '\n' || in == '\r') {
        // The loop's own increment cancels this, so a line break takes no place in the group.
        --j;
        continue;
      }
      if (in != '=') return Corrupt(si - 1);
      // Padding ends the data.
      if (j == 0 || j == 1) return Corrupt(si - 1);
      // After two data characters a second "=" is required, with line breaks allowed in between;
      // after three, the one already read is enough.
      if (j == 2) {
        while (si < n && (src[si] == '\n' || src[si] == '\r')) ++si;
        if (si == n) return Corrupt(n);
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < n && (src[si] == '\n' || src[si] == '\r')) ++si;
      // Only line breaks may follow the padding, so a second padded block appended to the first is
      // refused.
      if (si < n) return Corrupt(si);
      return nullptr;
    }
  }
}

// A token segment is unpadded base64url.
Result<std::string> DecodeSegment(const std::string& seg) {
  for (size_t i = 0; i < seg.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(seg[i]);
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return Fail(Corrupt(i));
  }
  return decodeBase64URL(seg);
}

// Makes an OpenSSL free function part of the pointer's type, so each handle below is released on
// every early return.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// Shared by failed setup and a signature that does not match, so the two read the same to the
// caller.
const char* kVerificationError = "crypto/rsa: verification error";

// The key could not verify the signature (or could not be built): the token
// was signed with another key, which a newer key set may hold.
class KeyRefusedError : public model::WrappedError {
 public:
  explicit KeyRefusedError(Err cause) : WrappedError(model::Text(cause), cause) {}
};

Result<PKey> BuildKey(const RSAKey& k) {
  if (k.exponent < 2) return Fail(model::New("crypto/rsa: public exponent too small"));
  unsigned char ebytes[8];
  for (int i = 0; i < 8; ++i) ebytes[i] = static_cast<unsigned char>(k.exponent >> (8 * (7 - i)));
  Bn n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(k.modulus.data()), static_cast<int>(k.modulus.size()), nullptr));
  Bn e(BN_bin2bn(ebytes, 8, nullptr));
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return Fail(model::New("crypto/rsa: cannot build the public key"));
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || !raw) {
    return Fail(model::New("crypto/rsa: cannot build the public key"));
  }
  return PKey(raw);
}

// digest is the hash name OpenSSL looks up; pss selects PSS padding instead of PKCS #1 v1.5.
struct Method {
  const char* digest;
  bool pss;
};

// The RSA signature methods; nothing for every other "alg".
std::optional<Method> MethodFor(const std::string& alg) {
  if (alg == "RS256") return Method{"SHA256", false};
  if (alg == "RS384") return Method{"SHA384", false};
  if (alg == "RS512") return Method{"SHA512", false};
  if (alg == "PS256") return Method{"SHA256", true};
  if (alg == "PS384") return Method{"SHA384", true};
  if (alg == "PS512") return Method{"SHA512", true};
  return std::nullopt;
}

// Hashes signingInput as it stands in the token, still encoded, and checks sig against it. The
// padding has to be set after the init call, which creates pctx, and before the verification.
Err VerifySignature(const Method& m, const std::string& signingInput, const std::string& sig, const RSAKey& key) {
  auto built = BuildKey(key);
  if (!built) return built.error();
  const PKey& pkey = *built;
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  if (!md || EVP_DigestVerifyInit_ex(md.get(), &pctx, m.digest, nullptr, nullptr, pkey.get(), nullptr) <= 0) {
    return model::New(kVerificationError);
  }
  if (m.pss) {
    // Any salt length the signer chose is accepted, as PSS verifiers do.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) <= 0) {
      return model::New(kVerificationError);
    }
  } else if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
    return model::New(kVerificationError);
  }
  int r = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                           reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size());
  // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative value for an
  // error, so a plain test for non-zero would let errors pass.
  if (r != 1) return model::New(kVerificationError);
  return nullptr;
}

// A time claim as seconds since the epoch; an absent claim is no failure.
Result<std::optional<double>> TimeClaim(const json& claims, const char* name) {
  auto it = claims.find(name);
  // JSON null counts as absent. The empty optional sits inside a successful result, so callers
  // test twice: first for failure, then for presence.
  if (it == claims.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return Fail(model::Errorf("token claim \"{}\" is not a number", name));
  double value = it->get<double>();
  // Comparisons with NaN are false, so the "iat" and "nbf" checks could not refuse one.
  if (!std::isfinite(value)) return Fail(model::Errorf("token claim \"{}\" is not a number", name));
  return std::optional<double>(value);
}

}  // namespace

Result<std::string> decodeBase64URL(const std::string& text) {
  std::string s = text;
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  if (s.size() % 4 == 2) s += "==";
  else if (s.size() % 4 == 3) s += "=";
  if (Err e = CheckPaddedBase64(s)) return Fail(e);
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '\n' && c != '\r') clean.push_back(c);
  }
  if (clean.empty()) return std::string();
  std::vector<unsigned char> buf(clean.size() / 4 * 3 + 3);
  int n =
      EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return Fail(Corrupt(0));
  size_t pad = 0;
  if (clean.size() >= 1 && clean[clean.size() - 1] == '=') ++pad;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') ++pad;
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n) - pad);
}

// Reads the bytes as a big-endian number: 1, 0, 1 gives 65537. No bytes give 0, which BuildKey
// refuses.
uint64_t ExponentFromBytes(const std::string& bytes) {
  uint64_t e = 0;
  for (unsigned char b : bytes) e = (e << 8) | b;
  return e;
}

Result<RSAKey> KeyFromSet(const json& set) {
  auto reject = [](Err e, const char* logAction = "") {
    return Fail(std::make_shared<KeySetRejectedError>(std::move(e), logAction));
  };
  auto keys = set.is_object() ? set.find("keys") : set.end();
  if (!set.is_object() || keys == set.end() || !keys->is_array()) {
    return reject(model::New("the key set has no \"keys\" array"), "GetUserIDFromToken.keys");
  }
  const json* found = nullptr;
  for (size_t i = 0; i < keys->size(); ++i) {
    const json& entry = (*keys)[i];
    if (!entry.is_object()) return reject(model::Errorf("key set entry {} is not a JSON object", i));
    auto kty = entry.find("kty");
    if (kty == entry.end() || !kty->is_string())
      return reject(model::Errorf("key set entry {} has no \"kty\" text", i));
    if (kty->get<std::string>() == "RSA") {
      found = &entry;
      break;
    }
  }
  if (!found) return reject(model::New("the key set has no RSA key"), "GetUserIDFromToken.foundKey");
  auto n = found->find("n");
  if (n == found->end() || !n->is_string()) return reject(model::New("the RSA key has no \"n\" text"));
  auto e = found->find("e");
  if (e == found->end() || !e->is_string()) return reject(model::New("the RSA key has no \"e\" text"));
  RSAKey key;
  auto modulus = decodeBase64URL(n->get<std::string>());
  if (!modulus) return reject(modulus.error(), "GetUserIDFromToken.decodeBase64URL n");
  key.modulus = std::move(*modulus);
  auto ebytes = decodeBase64URL(e->get<std::string>());
  if (!ebytes) return reject(ebytes.error(), "GetUserIDFromToken.decodeBase64URL e");
  key.exponent = ExponentFromBytes(*ebytes);
  return key;
}

Result<json> VerifyToken(const std::string& token, const RSAKey& key, std::chrono::system_clock::time_point now) {
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string::npos ? std::string::npos : token.find('.', d1 + 1);
  if (d1 == std::string::npos || d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) {
    return Fail(model::New("token contains an invalid number of segments"));
  }
  std::string headerSeg = token.substr(0, d1);
  std::string claimsSeg = token.substr(d1 + 1, d2 - d1 - 1);
  std::string sigSeg = token.substr(d2 + 1);

  auto headerText = DecodeSegment(headerSeg);
  if (!headerText) return Fail(headerText.error());
  // Claims are copied and compared: nesting beyond the common limit is refused.
  json header = util::JSONNestingWithin(*headerText) ? json::parse(*headerText, nullptr, false) : json();
  if (header.is_discarded() || !header.is_object()) return Fail(model::New("the token header is not a JSON object"));
  auto claimsText = DecodeSegment(claimsSeg);
  if (!claimsText) return Fail(claimsText.error());
  json parsed = util::JSONNestingWithin(*claimsText) ? json::parse(*claimsText, nullptr, false) : json();
  if (parsed.is_discarded() || !parsed.is_object()) return Fail(model::New("the token claims are not a JSON object"));

  // Only RSA signatures can verify with an RSA key.
  auto algIt = header.find("alg");
  std::string alg = algIt != header.end() && algIt->is_string() ? algIt->get<std::string>() : "";
  auto m = MethodFor(alg);
  if (!m) {
    if (alg == "none") return Fail(model::New("'none' signature type is not allowed"));
    if (alg.rfind("HS", 0) == 0 || alg.rfind("ES", 0) == 0 || alg == "EdDSA") {
      return Fail(model::New("key is of invalid type"));
    }
    return Fail(model::New("signing method (alg) is unavailable."));
  }
  auto sig = DecodeSegment(sigSeg);
  if (!sig) return Fail(sig.error());
  if (Err e = VerifySignature(*m, token.substr(0, d2), *sig, key)) return Fail(std::make_shared<KeyRefusedError>(e));

  // Time claims, no leeway. Sub-second precision so a token is expired from
  // its "exp" instant on.
  double t = std::chrono::duration<double>(now.time_since_epoch()).count();
  auto exp = TimeClaim(parsed, "exp");
  if (!exp) return Fail(exp.error());
  if (*exp && !(t < **exp)) return Fail(std::make_shared<TokenExpiredError>());
  auto iat = TimeClaim(parsed, "iat");
  if (!iat) return Fail(iat.error());
  if (*iat && t < **iat) return Fail(model::New("Token used before issued"));
  auto nbf = TimeClaim(parsed, "nbf");
  if (!nbf) return Fail(nbf.error());
  if (*nbf && t < **nbf) return Fail(model::New("Token is not valid yet"));

  return parsed;
}

namespace {

// OpenSSL builds its tables for a kind of key, signature or digest the first
// time one is asked for: about 0.4 ms here, as long as the verification
// itself. Asked for once beforehand, they are ready when the key arrives.
void PrepareCrypto() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  EVP_SIGNATURE_free(EVP_SIGNATURE_fetch(nullptr, "RSA", nullptr));
}

}  // namespace

namespace {

// "<scheme> <token> [ignored…]": the token is the second space-separated
// piece.
Result<std::string> TokenOf(const std::string& authorization) {
  size_t sp = authorization.find(' ');
  if (sp == std::string::npos) return Fail(model::New("the authorization value has no token after the scheme word"));
  size_t end = authorization.find(' ', sp + 1);
  return authorization.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
}

// Whether the key set may hold the token's key: false only when the token
// names a "kid" that no key of the set has.
bool MayHoldKey(const json& set, const std::string& token) {
  auto header = DecodeSegment(token.substr(0, token.find('.')));
  if (!header || !util::JSONNestingWithin(*header)) return true;
  json h = json::parse(*header, nullptr, false);
  auto kid = h.is_object() ? h.find("kid") : h.end();
  if (!h.is_object() || kid == h.end() || !kid->is_string()) return true;
  auto keys = set.find("keys");
  if (keys == set.end() || !keys->is_array()) return true;
  for (const json& k : *keys) {
    auto id = k.is_object() ? k.find("kid") : k.end();
    if (k.is_object() && id != k.end() && *id == *kid) return true;
  }
  return false;
}

// Fetches the key set and verifies the token with it. `kept`, when given,
// is a stale kept set that its ETag revalidates: a 304 answer confirms it.
Result<json> FetchAndVerify(const std::string& jwksUrl, const std::string& authorization, const KeptKeySet* kept) {
  // Without a usable key set nothing can be said about the token.
  auto unavailable = [](Err e) { return Fail(std::make_shared<KeySetUnavailableError>(std::move(e))); };
  http::Request req;
  req.method = "GET";
  req.url = jwksUrl;
  req.timeout = kKeySetTimeout;
  req.maxBody = kMaxKeySet;
  if (kept && !kept->etag.empty()) req.headers.emplace_back("If-None-Match", kept->etag);
  // While the key set is on its way. Without a thread to do it, the
  // verification does it.
  auto preparing = platform::WorkerThread::Start(PrepareCrypto);
  auto answered = http::Do(req);
  if (preparing) preparing->Join();
  if (!answered) {
    logger::Error("GetUserIDFromToken.Get", answered.error());
    return unavailable(answered.error());
  }
  const http::Response& resp = *answered;
  const auto received = std::chrono::system_clock::now();
  json set;
  if (kept && !kept->etag.empty() && resp.status == 304) {
    // The kept set is the current one; the answer's headers say for how
    // long now.
    set = kept->keySet;
    Freshness f = FreshnessOf(resp);
    if (!f.hasMaxAge) {
      f.hasMaxAge = true;
      f.maxAge = kept->maxAge;
    }
    if (f.etag.empty()) f.etag = kept->etag;
    KeepKeySet(jwksUrl, set, f, received);
  } else {
    // Whatever the status, the body is read as the key set.
    auto parsed = config_manager::ParseJSONText(resp.body);
    Err perr = ErrOf(parsed);
    set = parsed ? std::move(*parsed) : json();
    if ((resp.status < 200 || resp.status >= 300) && (perr || !set.is_object())) {
      // The error page of a service that is down.
      Err e = model::Errorf("{} \"{}\": the identity service answered with status {}", http::MethodWord(req.method),
                            req.url, resp.status);
      logger::Error("GetUserIDFromToken.Get", e);
      return unavailable(e);
    }
    if (perr) {
      // "the key set: invalid JSON at line 1, column 1: unexpected '<'"
      Err e = model::Wrapf(perr, "the key set: {}", perr);
      logger::Error("GetUserIDFromToken.Unmarshal", e);
      return unavailable(e);
    }
    if (!set.is_object()) {
      Err e = model::New("the key set is not a JSON object");
      logger::Error("GetUserIDFromToken.Unmarshal", e);
      return unavailable(e);
    }
  }
  auto key = KeyFromSet(set);
  if (!key) {
    const auto* rejected = model::As<KeySetRejectedError>(key.error());
    if (rejected && !rejected->LogAction.empty()) logger::Error(rejected->LogAction, key.error());
    return unavailable(key.error());
  }
  // Only a set that gives a key is worth keeping (an error page is not).
  if (resp.status == 200) KeepKeySet(jwksUrl, set, FreshnessOf(resp), received);
  auto token = TokenOf(authorization);
  if (!token) return Fail(token.error());
  return VerifyToken(*token, *key, std::chrono::system_clock::now());
}

}  // namespace

Result<json> Verify(const std::string& jwksUrl, const std::string& authorization) {
  std::optional<KeptKeySet> kept = ReadKeptKeySet(jwksUrl);
  if (kept && kept->FreshAt(std::chrono::system_clock::now())) {
    if (auto key = KeyFromSet(kept->keySet)) {
      auto token = TokenOf(authorization);
      if (!token) return Fail(token.error());
      if (MayHoldKey(kept->keySet, *token)) {
        auto claims = VerifyToken(*token, *key, std::chrono::system_clock::now());
        if (claims || !model::As<KeyRefusedError>(claims.error())) return claims;
      }
    }
    // Signed with a key the kept set lacks: the service may have rotated
    // its keys since. Its current set decides, once.
    logger::Info("the kept key set lacks the token's key: fetching it again");
    return FetchAndVerify(jwksUrl, authorization, nullptr);
  }
  return FetchAndVerify(jwksUrl, authorization, kept ? &*kept : nullptr);
}

}  // namespace kestro::auth::jwt
