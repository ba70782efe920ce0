"""kestro.exe verifies TLS with the Windows certificate store, without SSL_CERT_FILE or
SSL_CERT_DIR: its runs go through a mount namespace of their own in which a test
authority's certificate is bind-mounted over the system bundle, the file wine's
crypt32 fills the store's trusted roots from (Windows' own store comes from its
updates). An HTTPS server with a certificate of that authority is then trusted, one
of another authority refused, and without the bind mount the first is refused too:
the trust comes from the store, not from files the program reads itself.

Needs root (the mount namespace), wine and build-windows/kestro.exe; run by
scripts/wine-smoke with the rest of tests/wine.
"""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from fakes.github import FakeGitHub  # noqa: E402
from fakes.tls import TestAuthority, serve_tls  # noqa: E402

EXE = Path(os.environ.get("KESTRO_EXE") or ROOT / "build-windows" / "kestro.exe")
WINE = shutil.which("wine") or shutil.which("wine64") or "/usr/lib/wine/wine64"
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
UNSHARE = shutil.which("unshare")
# The first of the places wine's crypt32 reads the system's roots from that exists on Debian.
SYSTEM_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")
VERSION = "v1.2.5"


def _can_enter_a_mount_namespace():
    if not UNSHARE or os.geteuid() != 0:
        return False
    return subprocess.run([UNSHARE, "--mount", "--propagation", "private", "true"],
                          capture_output=True).returncode == 0


pytestmark = [
    pytest.mark.skipif(not (EXE.is_file() and os.access(WINE, os.X_OK)),
                       reason="needs wine and build-windows/kestro.exe (bash scripts/build-windows)"),
    pytest.mark.skipif(not SYSTEM_BUNDLE.is_file(), reason=f"needs {SYSTEM_BUNDLE} to mount over"),
    pytest.mark.skipif(not _can_enter_a_mount_namespace(), reason="needs root and a mount namespace (unshare)"),
]

# Runs a command with the test bundle over the system's, seen by this process and its
# children only.
MOUNTED = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'


@pytest.fixture(scope="module")
def scratch():
    folder = Path(tempfile.mkdtemp(prefix="kestro-wine-trust-"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def authorities(scratch):
    """The trusted authority (its certificate the bundle mounted) and another one."""
    ours, other = scratch / "ours", scratch / "other"
    ours.mkdir()
    other.mkdir()
    return TestAuthority(ours, "kestro test authority"), TestAuthority(other, "another authority")


@pytest.fixture(scope="module")
def releases(scratch, authorities):
    """A fake GitHub over HTTPS for each authority, listing the running version."""
    servers = []
    for ca, name in zip(authorities, ("ours", "other")):
        cert, key = ca.issue(scratch / name, ["127.0.0.1", "localhost"])
        g = serve_tls(FakeGitHub(), cert, key).start()
        g.add_release(VERSION, {})
        servers.append(g)
    yield servers
    for g in servers:
        g.stop()


@pytest.fixture(scope="module")
def wine_env(scratch):
    """A wine prefix of the module's own, made inside a namespace with the bundle mounted,
    so that nothing of the machine's own roots is in it."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(scratch / "home"),
           "WINEPREFIX": str(scratch / "prefix"), "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
           "LANG": "C.UTF-8", "TMPDIR": str(scratch / "tmp"),
           "KESTRO_BACKEND_API_URL": "http://127.0.0.1:9", "KESTRO_JWKS_URL": "http://127.0.0.1:9/jwks.json",
           "KESTRO_MIXPANEL_API_URL": "http://127.0.0.1:9"}
    (scratch / "home").mkdir()
    (scratch / "tmp").mkdir()
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    try:
        yield env
    finally:
        subprocess.run([WINESERVER, "-k"], env=env, **quiet)
        subprocess.run([WINESERVER, "-w"], env=env, timeout=120, **quiet)


def update(wine_env, server, bundle):
    """`kestro update` against the server, in a mount namespace with the bundle over the
    system's (or none). Neither SSL_CERT_FILE nor SSL_CERT_DIR is set."""
    env = dict(wine_env, KESTRO_GITHUB_API_URL=server.url)
    argv = [WINE, str(EXE), "update"]
    if bundle:
        argv = ["sh", "-c", MOUNTED, "sh", str(bundle), str(SYSTEM_BUNDLE), *argv]
    r = subprocess.run([UNSHARE, "--mount", "--propagation", "private", *argv], env=env, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=300)
    return r.returncode, r.stdout.decode("utf-8", "replace")


def refused(server):
    return (1, f'error getting last version: Get "{server.url}/repos/velakestro-dev/kestro-cli/releases": '
               "the server's TLS certificate is not trusted: unable to get local issuer certificate\n")


def test_the_windows_store_decides_whom_tls_trusts(wine_env, authorities, releases):
    ours, other = releases
    bundle = authorities[0].cert_path
    assert "SSL_CERT_FILE" not in wine_env and "SSL_CERT_DIR" not in wine_env
    # The authority the store holds.
    assert update(wine_env, ours, bundle) == (0, "Nothing to update\n")
    # Another one.
    assert update(wine_env, other, bundle) == refused(other)
    assert [len(g.list_requests()) for g in releases] == [1, 0]
    # Without the mount the store holds the machine's roots, not the test authority.
    subprocess.run([WINESERVER, "-k"], env=wine_env, capture_output=True)
    subprocess.run([WINESERVER, "-w"], env=wine_env, capture_output=True, timeout=120)
    shutil.rmtree(wine_env["WINEPREFIX"], ignore_errors=True)
    assert update(wine_env, ours, None) == refused(ours)
