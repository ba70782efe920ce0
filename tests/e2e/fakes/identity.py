"""A fake of the identity service: a JSON Web Key Set at
/.well-known/jwks.json and the tokens its keys sign.

RSA keys are made at start with `cryptography`; tokens are minted with PyJWT.
A test chooses what the key set holds (`keys`, or a raw `body`/`status`).

    with FakeIdentity() as idp:
        token = idp.token(sub="user-1")            # valid for an hour
        idp.token(exp=-1)                           # expired a second ago
        idp.token(alg="PS256"), idp.token(alg="HS256"), idp.token(alg="none")
        idp.token(key=idp.other_key)                # signed with a key not in the set
        idp.token(sub=None)                         # no "sub"
        idp.keys = [idp.ec_jwk(), idp.jwk()]        # choose order and contents
        idp.body = b"<html>"                        # or any raw answer
        idp.cache_control = "max-age=600"           # caching headers of the answers
        idp.etag = '"v1"'                           # (If-None-Match with it: 304)

Run as a program it serves a key set on a fixed port and prints a valid token,
for use as part of a local platform emulator.
"""

import base64
import json
import sys
import time

import jwt
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from .server import FakeServer

JWKS_PATH = "/.well-known/jwks.json"


def b64url_uint(value):
    raw = value.to_bytes((value.bit_length() + 7) // 8 or 1, "big")
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def new_rsa_key(bits=2048):
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


# Making a 2048-bit key costs about a tenth of a second, and every test starts
# an identity service with two. Each new service takes the next two keys of a
# small ring made once per process, so services alive side by side (a forged
# identity beside the real one) still hold keys of their own.
_KEY_RING_SIZE = 8
_key_ring = []
_key_turn = 0


def _pooled_rsa_key():
    global _key_turn
    if len(_key_ring) < _KEY_RING_SIZE:
        _key_ring.append(new_rsa_key())
        return _key_ring[-1]
    key = _key_ring[_key_turn % _KEY_RING_SIZE]
    _key_turn += 1
    return key


class FakeIdentity(FakeServer):
    def __init__(self, host="127.0.0.1", port=0):
        super().__init__(host, port)
        self.key = _pooled_rsa_key()
        self.other_key = _pooled_rsa_key()
        self.keys = [self.jwk()]
        self.body = None  # raw body instead of the key set
        self.status = 200
        # Caching headers of the key set's answers (none unless a test sets
        # them); a request whose If-None-Match is the ETag is answered 304.
        self.cache_control = None
        self.etag = None
        self.delay = 0  # seconds the key set's answers take

    def jwk(self, key=None, kid="kestro-test-1"):
        pub = (key or self.key).public_key().public_numbers()
        return {"kty": "RSA", "kid": kid, "use": "sig", "alg": "RS256", "n": b64url_uint(pub.n), "e": b64url_uint(pub.e)}

    def ec_jwk(self):
        pub = ec.generate_private_key(ec.SECP256R1()).public_key().public_numbers()
        return {"kty": "EC", "crv": "P-256", "kid": "ec-1", "x": b64url_uint(pub.x), "y": b64url_uint(pub.y)}

    @property
    def jwks_url(self):
        return self.url + JWKS_PATH

    def jwks_requests(self):
        return [r for r in self.snapshot() if r.path.split("?")[0] == JWKS_PATH]

    def handle(self, req, handler):
        if req.path.split("?")[0] != JWKS_PATH:
            return 404, {}, b"not found"
        if self.delay:
            time.sleep(self.delay)
        caching = {}
        if self.cache_control is not None:
            caching["Cache-Control"] = self.cache_control
        if self.etag is not None:
            caching["ETag"] = self.etag
            if req.headers.get("If-None-Match") == self.etag:
                return 304, caching, b""
        if self.body is not None:
            return self.status, {"Content-Type": "application/json", **caching}, self.body
        return self.status, caching, {"keys": self.keys}

    def token(self, sub="user-1", exp=3600, nbf=None, iat=None, alg="RS256", key=None, extra=None,
              kid="kestro-test-1"):
        """A compact token. exp/nbf/iat are offsets from now in seconds (None
        leaves the claim out); sub=None leaves "sub" out; kid names the key in
        the header."""
        now = int(time.time())
        claims = {}
        if sub is not None:
            claims["sub"] = sub
        if exp is not None:
            claims["exp"] = now + exp
        if nbf is not None:
            claims["nbf"] = now + nbf
        if iat is not None:
            claims["iat"] = now + iat
        claims.update(extra or {})
        if alg == "none":
            return jwt.encode(claims, None, algorithm="none")
        if alg.startswith("HS"):
            # A secret an attacker could know: the public modulus.
            secret = json.dumps(self.jwk())
            return jwt.encode(claims, secret, algorithm=alg)
        return jwt.encode(claims, key or self.key, algorithm=alg, headers={"kid": kid})

    def bearer(self, **kw):
        return "Bearer " + self.token(**kw)


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8900
    with FakeIdentity(port=port) as idp:
        print(idp.jwks_url, flush=True)
        print(idp.bearer(exp=86400), flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
