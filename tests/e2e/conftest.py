"""Shared fixtures: the built binary, a fresh home folder per test, and a
runner whose environment points every endpoint at local fakes (or at a
closed port, so no test ever reaches the network)."""

import errno
import fcntl
import getpass
import os
import random
import re
import shutil
import socket
import stat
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
# Set by scripts/wine-e2e: KESTRO_BIN is tests/wine/kestro-wine, which runs kestro.exe
# under wine. Tests marked posix_only are skipped then.
WINDOWS = os.environ.get("KESTRO_E2E_WINDOWS") == "1"
# A port nothing listens on: requests there fail fast and stay local.
CLOSED = "http://127.0.0.1:9"
# The callback route id the tests give the program and the fake sign-in page.
HANDOFF_ROUTE_ID = "0f3c2a9e-6b1d-4e57-8a2c-93d4b7e1f6a0"


def pytest_configure(config):
    config.addinivalue_line("markers", "posix_only(reason): checks a behaviour that Windows does not have "
                            "(mode bits, signals, resource limits, ...); skipped when the suite runs "
                            "against kestro.exe (scripts/wine-e2e)")
    config.addinivalue_line("markers", "not_under_wine(reason): checks a behaviour of Windows that wine "
                            "does not reproduce; skipped when the suite runs against kestro.exe")
    config.addinivalue_line("markers", "alone(reason): in a parallel run (pytest-xdist, -n) the test runs "
                            "while no other test does, and the tests so marked go to one worker, one after "
                            "another: what they check does not hold beside the others' load")
    if not hasattr(config, "workerinput"):
        # The run's own folder for the lock that its workers share.
        config.kestro_turns = tempfile.mkdtemp(prefix="kestro-e2e-turns-")


def pytest_unconfigure(config):
    if hasattr(config, "kestro_turns"):
        shutil.rmtree(config.kestro_turns, ignore_errors=True)


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    """pytest-xdist: tells each worker where the run's lock is."""
    node.workerinput["kestro_turns"] = node.config.kestro_turns


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    # Before pytest-xdist reads the groups (--dist loadgroup).
    for item in items:
        if item.get_closest_marker("alone"):
            item.add_marker(pytest.mark.xdist_group("alone"))


class _Turns:
    """A readers-writer lock across the workers of a parallel run: every test
    holds the shared side, a test marked alone the exclusive one. Whoever
    wants the lock passes the gate first, and a test marked alone keeps the
    gate until it is done, so no test starts while it waits for the running
    ones to end; the next test of the worker keeps the hold when it is
    marked alone too."""

    def __init__(self, folder):
        self.gate = open(os.path.join(folder, "gate"), "a")
        self.tests = open(os.path.join(folder, "tests"), "a")
        self.alone = False

    def begin(self, alone):
        if alone and self.alone:
            return
        fcntl.flock(self.gate, fcntl.LOCK_EX)
        fcntl.flock(self.tests, fcntl.LOCK_EX if alone else fcntl.LOCK_SH)
        if not alone:
            fcntl.flock(self.gate, fcntl.LOCK_UN)
        self.alone = alone

    def end(self, next_alone):
        if self.alone and next_alone:
            return
        fcntl.flock(self.tests, fcntl.LOCK_UN)
        if self.alone:
            fcntl.flock(self.gate, fcntl.LOCK_UN)
        self.alone = False


_turns = []


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    folder = getattr(item.config, "workerinput", {}).get("kestro_turns")
    if folder is None:  # one process: every test runs alone
        yield
        return
    if not _turns:
        _turns.append(_Turns(folder))
    _turns[0].begin(item.get_closest_marker("alone") is not None)
    try:
        yield
    finally:
        _turns[0].end(nextitem is not None and nextitem.get_closest_marker("alone") is not None)


def pytest_runtest_setup(item):
    for name, label in (("posix_only", "posix-only"), ("not_under_wine", "not under wine")):
        mark = item.get_closest_marker(name)
        if WINDOWS and mark:
            pytest.skip(f"{label}: " + (mark.args[0] if mark.args else mark.kwargs.get("reason", "")))


def _free_port_slice():
    """The ports this process hands out: those below the kernel's range of
    ephemeral ports, which every fake (bound to port 0) and every outgoing
    connection draw from, so neither can take one before the program binds
    it; each worker of a parallel run has a share of its own."""
    low, high = 16384, 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            high = min(high, int(f.read().split()[0]))
    except (OSError, ValueError, IndexError):
        pass
    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
    worker = int(os.environ.get("PYTEST_XDIST_WORKER", "gw0").lstrip("gw") or 0)
    share = (high - low) // max(workers, 1)
    return range(low + worker * share, low + (worker + 1) * share) if share >= 64 else None


_FREE_PORTS = _free_port_slice()
# Another test run on this machine starts elsewhere in the range.
_free_port_turn = random.randrange(len(_FREE_PORTS)) if _FREE_PORTS else 0


def _binds(family, address, port):
    try:
        with socket.socket(family) as s:
            s.bind((address, port))
        return True
    except OSError as e:
        # A machine without IPv6 loopback has nothing there to collide with.
        return family == socket.AF_INET6 and e.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT)


def free_port():
    """A port nothing listens on now, on 127.0.0.1 nor on ::1 (the program's
    callback server takes both), for a test to give the program. Ports go
    round the process's share in turn, so a test never gets one that an
    earlier test's program may still hold."""
    global _free_port_turn
    if _FREE_PORTS is None:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]
    for _ in range(len(_FREE_PORTS)):
        port = _FREE_PORTS[_free_port_turn % len(_FREE_PORTS)]
        _free_port_turn += 1
        if _binds(socket.AF_INET, "127.0.0.1", port) and _binds(socket.AF_INET6, "::1", port):
            return port
    raise RuntimeError(f"no free port in {_FREE_PORTS}")


# How the system words a missing file: the C library's text on Linux, Windows'
# ERROR_FILE_NOT_FOUND as wine words it ("the system cannot find the file
# specified" on Windows itself).
NO_SUCH_FILE = "file not found" if WINDOWS else "no such file or directory"
# A path through something that is no folder (ERROR_PATH_NOT_FOUND on Windows).
NOT_A_FOLDER = "path not found" if WINDOWS else "not a directory"


# What a question that gets no answer at all (standard input closed) says on
# standard error: one line, with the way to go on.
NO_ANSWER = "☓ No answer: standard input is closed, "
NO_ANSWER_PIPE = NO_ANSWER + "so nothing was approved. Give the answer on standard input (a pipe or a file).\n"
NO_ANSWER_SIGN_IN = NO_ANSWER + "so no sign-in was started. Run `kestro login` first, or set KESTRO_TOKEN.\n"


def no_answer_flag(flag="--yes"):
    return NO_ANSWER + f"so nothing was approved. Use {flag} to approve without a question.\n"


def sign_in_address(url):
    """The line on standard error that every browser sign-in starts with."""
    return f"To sign in, open this address in a browser: {url}\n"


def ssh_forward(port):
    """The line an SSH session adds after it."""
    return (f"This is an SSH session: the page hands the sign-in to localhost:{port} on the browser's machine. "
            f"Reach this machine from there with that port forwarded: ssh -L {port}:localhost:{port} <host>\n")


# Reasons shared by several tests.
WINE_CONSOLE = ("a terminal: wine's console redraws what the program writes with escape sequences "
                "of its own (a Windows console has no terminal stream to compare)")
SIGTERM = "SIGTERM: Windows has no terminate signal"


def native_path(p):
    """A path of this machine as the program under test shows it: wine's Z: drive
    with backslashes for kestro.exe, the path itself for the Linux program."""
    return "Z:" + str(p).replace("/", "\\") if WINDOWS else str(p)


def assert_owner_only(path, mode):
    """The file or folder is its owner's alone: exactly `mode` on Linux; for
    kestro.exe an access list for the owner, which wine shows as mode bits
    that give others nothing."""
    bits = stat.S_IMODE(os.stat(path).st_mode)
    if WINDOWS:
        assert bits & 0o007 == 0, f"{path}: {oct(bits)}"
    else:
        assert bits == mode, f"{path}: {oct(bits)}"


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


# The runs whose outcome the program-name rule decides: the version flag, and the logo.
NAME_RULED = ("--version", "-v", "--help", "-h")


class Kestro:
    """Runs the built program with a home folder of its own."""

    def __init__(self, home, binary=KESTRO_BIN):
        self.home = Path(home)
        self.binary = binary
        self.env = base_env(self.home)

    def shown(self, path):
        """A path as the program names it. kestro.exe finds its home folder as the
        wine user's profile folder (C:\\users\\<user>, a link to this home)."""
        path = Path(path)
        if WINDOWS and path.is_relative_to(self.home):
            return "\\".join(["C:", "users", getpass.getuser(), *path.relative_to(self.home).parts])
        return native_path(path)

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

    def run(self, *args, input=None, env=None, timeout=60, cwd=None, argv0=None, preexec_fn=None):
        """Runs kestro; argv0 sets the program name it sees (default: its path);
        preexec_fn prepares the child (a umask, a resource limit)."""
        e = dict(self.env)
        if env:
            e.update(env)
        if WINDOWS and argv0 is None and (not args or (len(args) == 1 and args[0] in NAME_RULED)):
            # The program name decides these runs only. As a console user types it
            # (on Linux the full path of the build passes the rule as well).
            argv0 = "kestro"
        if WINDOWS and argv0:
            # Wine gives a program its full path as its name; the stand-in starts it
            # under the name a console user typed.
            e["KESTRO_WINE_ARGV0"] = argv0
        return subprocess.run(
            [argv0 or self.binary, *args],
            executable=self.binary,
            input=input.encode() if isinstance(input, str) else input,
            stdin=subprocess.DEVNULL if input is None else None,
            capture_output=True,
            env=e,
            timeout=timeout,
            cwd=cwd or self.home,
            preexec_fn=preexec_fn,
        )


@pytest.fixture
def kestro(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return Kestro(home)


def built_version():
    """The version the built program reports, without the leading "v"."""
    env = {"PATH": os.environ.get("PATH", ""), "ASAN_OPTIONS": "detect_leaks=0"}
    if WINDOWS:
        env["KESTRO_WINE_ARGV0"] = "kestro"
    r = subprocess.run([KESTRO_BIN, "--version"], capture_output=True, check=True, env=env)
    m = re.search(r"version: (\S+)", r.stdout.decode())
    assert m, r.stdout
    return m.group(1)


_PROGRAMS = {}


def release_program(version):
    """A small program of the executable format of the program under test (ELF
    of this machine built with the C compiler, or a Windows program built with
    MinGW for kestro.exe; once per version) that answers --version like kestro
    does: what a release's asset must be for `update` to install it."""
    if version not in _PROGRAMS:
        folder = Path(tempfile.mkdtemp(prefix="kestro-release-program-"))
        source = folder / "main.c"
        # Binary standard output on Windows, so the line ends as on Linux.
        source.write_text('#include <stdio.h>\n#ifdef _WIN32\n#include <fcntl.h>\n#include <io.h>\n#endif\n'
                          'int main(void) {\n#ifdef _WIN32\n_setmode(1, _O_BINARY);\n#endif\n'
                          f'puts("kestro CLI by Velakestro version: {version}"); return 0; }}\n')
        compiler = "x86_64-w64-mingw32-gcc" if WINDOWS else "cc"
        subprocess.run([compiler, "-O1", "-o", str(folder / "kestro"), str(source)], check=True, capture_output=True)
        built = folder / ("kestro.exe" if WINDOWS else "kestro")
        _PROGRAMS[version] = built.read_bytes()
        shutil.rmtree(folder)
    return _PROGRAMS[version]


def windows_program(path, main_body):
    """A small Windows program at path (built with MinGW): what stands in for a
    Linux helper script when the program under test is kestro.exe, since wine
    hands a Windows program neither the exit status of a Linux one nor a handle
    to wait on. main_body is the C body of main(int argc, char **argv)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    source = path.with_suffix(".c")
    source.write_text("#include <stdio.h>\n#include <string.h>\n"
                      f"int main(int argc, char **argv) {{\n{main_body}\n}}\n")
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O1", "-o", str(path), str(source)], check=True, capture_output=True)
    return path


def program_copy(tmp_path, github):
    """A copy of the built program in a folder of its own (never the build
    output itself), talking to the fake GitHub, with a home folder of its own."""
    home = tmp_path / "home"
    home.mkdir()
    folder = tmp_path / "install"
    folder.mkdir()
    if WINDOWS:
        # kestro.exe itself is copied; the stand-in runs the copy it is given.
        copy = folder / "kestro.exe"
        shutil.copy2(os.environ.get("KESTRO_EXE") or ROOT / "build-windows" / "kestro.exe", copy)
        k = Kestro(home)
        k.env["KESTRO_WINE_EXE"] = str(copy)
    else:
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
