"""The set-up the publish benchmarks share: a kestro signed in against the fake platform and identity
service of the end-to-end tests, with the package upload answered."""

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from conftest import Kestro  # noqa: E402
from fakes.identity import FakeIdentity  # noqa: E402,F401  (the benchmarks open it)
from fakes.platform import FakePlatform  # noqa: E402,F401


def signed_in(home, binary, platform, idp, name):
    """A Kestro whose settings hold a valid token for the fakes; POST /package answers for name."""
    k = Kestro(Path(home), binary)
    k.env["KESTRO_BACKEND_API_URL"] = platform.url
    k.env["KESTRO_JWKS_URL"] = idp.jwks_url
    k.env["TMPDIR"] = str(home)
    k.write_settings(f"token: {idp.bearer(sub='user-1')}\nuserid: user-1\ntelemetry: false\n")
    platform.identity = idp
    platform.script("POST", "/package", 200, {"name": name, "version": "1.0.0"})
    return k
