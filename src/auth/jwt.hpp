// Verification of the identity service's tokens: the key set, the RSA key
// built from it, the signature and the time claims. The token route of the
// callback server and the stored-token check share this one routine.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "model/errors.hpp"

namespace kestro::auth::jwt {

// The key-set fetch gives up after this long, so an identity service that
// never answers cannot hang a sign-in or a command.
inline constexpr std::chrono::seconds kKeySetTimeout{10};
// A key set holds a few keys of a few hundred bytes each; a longer answer is
// refused rather than read into memory for those ten seconds.
inline constexpr size_t kMaxKeySet = 1u << 20;

inline constexpr const char* kExpired = "Access token is expired";

// The token's "exp" has passed: the one refusal that a new sign-in mends, so
// the sign-in gate offers one for it and for nothing else.
class TokenExpiredError : public model::ErrorValue {
 public:
  std::string Error() const override { return kExpired; }
};
inline bool TokenExpired(const Err& e) { return model::As<TokenExpiredError>(e) != nullptr; }

// The key set could not be had: the identity service did not answer, or
// answered with an error status and no key set. This says nothing about the
// token, so nobody should be asked to sign in again for it.
class KeySetUnavailableError : public model::WrappedError {
 public:
  explicit KeySetUnavailableError(Err cause) : WrappedError(model::Text(cause), cause) {}
};

// Base64url to bytes: "-" and "_" become "+" and "/", texts whose length
// leaves 2 or 3 modulo 4 are padded, then standard base64 with padding
// required. Errors read "illegal base64 data at input byte N".
Result<std::string> decodeBase64URL(const std::string& text);

// An RSA public key as the key set gives it.
struct RSAKey {
  std::string modulus;    // unsigned big-endian bytes
  uint64_t exponent = 0;  // the low 64 bits of "e"
};

// The unsigned big-endian integer of the bytes, keeping its low 64 bits.
uint64_t ExponentFromBytes(const std::string& bytes);

// A key set that gives no usable RSA key; LogAction is the log entry the
// failure is recorded under (empty for a malformed entry, which is not logged).
class KeySetRejectedError : public model::WrappedError {
 public:
  KeySetRejectedError(Err cause, std::string logAction)
      : WrappedError(model::Text(cause), cause), LogAction(std::move(logAction)) {}
  std::string LogAction;
};

// The first key with "kty" "RSA" of a key-set document; failures are
// KeySetRejectedErrors.
Result<RSAKey> KeyFromSet(const nlohmann::json& set);

// Verifies a compact token (header.payload.signature) with the key at the
// given time: RS256/384/512 and PS256/384/512 only; "exp", "nbf" and "iat"
// without leeway. The claims of the payload.
Result<nlohmann::json> VerifyToken(const std::string& token, const RSAKey& key,
                                   std::chrono::system_clock::time_point now);

// The whole verification of an authorisation value ("<scheme> <token>"):
// fetches the key set from jwksUrl, takes its first RSA key and verifies the
// token now: its claims. Failures of the key set are logged.
Result<nlohmann::json> Verify(const std::string& jwksUrl, const std::string& authorization);

}  // namespace kestro::auth::jwt
