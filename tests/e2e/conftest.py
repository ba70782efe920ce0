"""Shared fixtures: the built binary, a fresh home folder per test, and a
runner whose environment points every endpoint at local fakes (or at a
closed port, so no test ever reaches the network)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from fakes.github import FakeGitHub  # noqa: E402
from fakes.identity import FakeIdentity  # noqa: E402
from fakes.mixpanel import FakeMixpanel  # noqa: E402
from fakes.platform import FakePlatform  # noqa: E402
from fakes.webapp import FakeWebApp  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
KESTRO_BIN = os.environ.get("KESTRO_BIN") or str(ROOT / "build-asan" / "kestro")
# A port nothing listens on: requests there fail fast and stay local.
CLOSED = "http://127.0.0.1:9"
# The callback route id the tests give the program and the fake sign-in page.
HANDOFF_ROUTE_ID = "0f3c2a9e-6b1d-4e57-8a2c-93d4b7e1f6a0"


def base_env(home):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "LANG": "C.UTF-8",
        "TERM": "dumb",
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
        "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"),
        "KESTRO_BACKEND_API_URL": CLOSED,
        "KESTRO_JWKS_URL": CLOSED + "/.well-known/jwks.json",
        "KESTRO_REDIRECT_URL_LOGIN": CLOSED + "/cli-sign-in",
        "KESTRO_MIXPANEL_API_URL": CLOSED,
        "KESTRO_MIXPANEL_API_KEY": "0123456789abcdef0123456789abcdef",
        "KESTRO_GITHUB_API_URL": CLOSED,
        "BROWSER": "true",
    }
    for k in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        if k in os.environ:
            env[k] = os.environ[k]
    return env


class Kestro:
    """Runs the built program with a home folder of its own."""

    def __init__(self, home, binary=KESTRO_BIN):
        self.home = Path(home)
        self.binary = binary
        self.env = base_env(self.home)

    @property
    def settings_dir(self):
        return self.home / ".kestro"

    @property
    def settings_file(self):
        return self.settings_dir / "environment.yaml"

    @property
    def log_file(self):
        return self.settings_dir / "kestro-cli.log"

    def write_settings(self, text):
        self.settings_dir.mkdir(parents=True, exist_ok=True)
        self.settings_file.write_text(text)

    def run(self, *args, input=None, env=None, timeout=60, cwd=None, argv0=None):
        """Runs kestro; argv0 sets the program name it sees (default: its path)."""
        e = dict(self.env)
        if env:
            e.update(env)
        return subprocess.run(
            [argv0 or self.binary, *args],
            executable=self.binary,
            input=input.encode() if isinstance(input, str) else input,
            stdin=subprocess.DEVNULL if input is None else None,
            capture_output=True,
            env=e,
            timeout=timeout,
            cwd=cwd or self.home,
        )


@pytest.fixture
def kestro(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return Kestro(home)


def built_version():
    """The version the built program reports, without the leading "v"."""
    r = subprocess.run([KESTRO_BIN, "--version"], capture_output=True, check=True,
                       env={"PATH": os.environ.get("PATH", ""), "ASAN_OPTIONS": "detect_leaks=0"})
    m = re.search(r"version: (\S+)", r.stdout.decode())
    assert m, r.stdout
    return m.group(1)


_PROGRAMS = {}


def release_program(version):
    """A small program of this machine's own executable format (built with the
    C compiler once per version) that answers --version like kestro does: what
    a release's asset must be for `update` to install it."""
    if version not in _PROGRAMS:
        folder = Path(tempfile.mkdtemp(prefix="kestro-release-program-"))
        source = folder / "main.c"
        source.write_text('#include <stdio.h>\nint main(void) { '
                          f'puts("kestro CLI by Velakestro version: {version}"); return 0; }}\n')
        subprocess.run(["cc", "-O1", "-o", str(folder / "kestro"), str(source)], check=True, capture_output=True)
        _PROGRAMS[version] = (folder / "kestro").read_bytes()
        shutil.rmtree(folder)
    return _PROGRAMS[version]


def program_copy(tmp_path, github):
    """A copy of the built program in a folder of its own (never the build
    output itself), talking to the fake GitHub, with a home folder of its own."""
    home = tmp_path / "home"
    home.mkdir()
    folder = tmp_path / "install"
    folder.mkdir()
    copy = folder / "kestro"
    shutil.copy2(KESTRO_BIN, copy)
    os.chmod(copy, 0o755)
    k = Kestro(home, binary=str(copy))
    k.env["KESTRO_GITHUB_API_URL"] = github.url
    k.folder = folder
    k.copy = copy
    return k


@pytest.fixture
def github():
    with FakeGitHub() as g:
        yield g


@pytest.fixture
def mixpanel():
    with FakeMixpanel() as m:
        yield m


@pytest.fixture
def platform(kestro):
    """The fake platform API; the kestro fixture's runs talk to it."""
    with FakePlatform() as p:
        kestro.env["KESTRO_BACKEND_API_URL"] = p.url
        yield p


@pytest.fixture
def identity(kestro):
    """The fake identity service; the kestro fixture's runs verify tokens
    against its key set."""
    with FakeIdentity() as idp:
        kestro.env["KESTRO_JWKS_URL"] = idp.jwks_url
        yield idp


@pytest.fixture
def webapp(kestro):
    """The fake web sign-in page; the kestro fixture's runs open it and accept
    hand-overs from its origin only."""
    with FakeWebApp(HANDOFF_ROUTE_ID) as web:
        kestro.env["KESTRO_REDIRECT_URL_LOGIN"] = web.sign_in_url
        kestro.env["KESTRO_HANDOFF_ROUTE_ID"] = HANDOFF_ROUTE_ID
        yield web


def out(result):
    return result.stdout.decode("utf-8", "replace")


def err(result):
    return result.stderr.decode("utf-8", "replace")
