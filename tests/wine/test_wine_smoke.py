"""Smoke test of the cross-built kestro.exe under wine, against the same local
fakes as the Linux end-to-end tests. Run by scripts/wine-smoke; skipped when
wine or build-windows/kestro.exe is missing.

Runs through `cmd /c kestro ...` are what a user types in a Windows console:
the program sees the name "kestro" there, which passes the program-name test.

Wine brings DLLs of its own that a Windows machine does not have (zlib1.dll
among them), so the program's imports are checked against Windows' own DLLs.
Everything written outside the tree (the wine prefix, copies of the program,
project folders) goes into one temporary folder that is removed at the end.
"""

import getpass
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
import yaml

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from fakes.github import FakeGitHub  # noqa: E402
from fakes.identity import FakeIdentity  # noqa: E402
from fakes.platform import FakePlatform  # noqa: E402
from fakes.webapp import FakeWebApp  # noqa: E402
from smoke_blueprint import PACKAGE_ANSWER, PUBLISHED, check_published_archive, write_blueprint  # noqa: E402

EXE = Path(os.environ.get("KESTRO_EXE") or ROOT / "build-windows" / "kestro.exe")
WINE = shutil.which("wine") or shutil.which("wine64") or "/usr/lib/wine/wine64"
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
OBJDUMP = shutil.which("x86_64-w64-mingw32-objdump")
CLOSED = "http://127.0.0.1:9"
ROUTE = "0f3c2a9e-6b1d-4e57-8a2c-93d4b7e1f6a0"
HANDOFF_BROWSER = str(ROOT / "tests" / "e2e" / "fakes" / "handoff_browser.py")
VERSION_LINE = "kestro CLI by Velakestro version: 1.2.5\n"

pytestmark = pytest.mark.skipif(not (EXE.is_file() and os.access(WINE, os.X_OK)),
                                reason="needs wine and build-windows/kestro.exe (bash scripts/build-windows)")


def windows_path(p):
    """A path of this machine as the Windows program sees it (wine's Z: drive)."""
    return "Z:" + str(p).replace("/", "\\")


@pytest.fixture(scope="module")
def scratch_root():
    """The one folder outside the tree that the smoke test writes to."""
    root = Path(tempfile.mkdtemp(prefix="kestro-wine-smoke-"))
    yield root
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def scratch(scratch_root):
    """A test's own folder, removed after it: copies of the program add up."""
    folder = Path(tempfile.mkdtemp(dir=scratch_root))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def remove_server_folder(prefix, tmpdir):
    """Removes the folder that wine's server made for this prefix, which it leaves behind.

    Debian's wine makes it in a new wine-XXXXXX folder of TMPDIR (here inside the scratch
    folder); upstream wine under /tmp/.wine-<uid>, and under /run/user/<uid>/wine where
    that exists. Each is named after the prefix's device and inode."""
    st = prefix.stat()
    name = f"server-{st.st_dev:x}-{st.st_ino:x}"
    uid = os.getuid()
    for parent in [*tmpdir.glob("wine-*"), Path(f"/tmp/.wine-{uid}"), Path(f"/run/user/{uid}/wine")]:
        shutil.rmtree(parent / name, ignore_errors=True)
        try:
            parent.rmdir()  # only when no other prefix's server is in it
        except OSError:
            pass


@pytest.fixture(scope="module")
def wine(scratch_root):
    """A wine prefix of the module's own, with a server kept running between runs."""
    prefix = scratch_root / "wineprefix"
    tmpdir = scratch_root / "tmp"
    prefix.mkdir()
    tmpdir.mkdir()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/root"),
           "WINEPREFIX": str(prefix), "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
           "LANG": "C.UTF-8", "TMPDIR": str(tmpdir)}
    # Neither the server nor the prefix's background services may hold on to
    # a pipe that a test reads to its end.
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    try:
        subprocess.run([WINESERVER, "-p"], env=env, check=True, **quiet)
        subprocess.run([WINE, "cmd", "/c", "exit"], env=env, timeout=300, **quiet)
        yield env
    finally:
        subprocess.run([WINESERVER, "-k"], env=env, **quiet)
        # The prefix may only go once its server is gone.
        subprocess.run([WINESERVER, "-w"], env=env, timeout=120, **quiet)
        remove_server_folder(prefix, tmpdir)


class WinKestro:
    def __init__(self, wine_env, exe, profile):
        self.exe = Path(exe)
        self.profile = profile
        self.env = dict(wine_env)
        self.env.update({
            "KESTRO_BACKEND_API_URL": CLOSED, "KESTRO_JWKS_URL": CLOSED + "/jwks.json",
            "KESTRO_REDIRECT_URL_LOGIN": CLOSED + "/cli-sign-in", "KESTRO_MIXPANEL_API_URL": CLOSED,
            "KESTRO_GITHUB_API_URL": CLOSED, "KESTRO_HANDOFF_ROUTE_ID": ROUTE,
            # Found on wine's own PATH, so `cmd /c kestro` starts this copy.
            "WINEPATH": windows_path(self.exe.parent),
        })

    @property
    def settings_dir(self):
        return self.profile / ".kestro"

    @property
    def settings_file(self):
        return self.settings_dir / "environment.yaml"

    def settings(self):
        return yaml.safe_load(self.settings_file.read_text()) or {}

    def run(self, *args, input=None, cwd=None, env=None, direct=False, timeout=120):
        """Runs kestro: through cmd (the name "kestro"), or directly by its path."""
        e = dict(self.env)
        e.update(env or {})
        cmd = [WINE, str(self.exe), *args] if direct else [WINE, "cmd", "/c", "kestro", *args]
        return subprocess.run(cmd, input=(input or "").encode(), capture_output=True, env=e,
                              cwd=cwd or self.exe.parent, timeout=timeout)


@pytest.fixture
def kestro(wine, scratch):
    """A copy of kestro.exe in a folder of its own, with an empty wine profile folder."""
    user = getpass.getuser()
    profile = Path(wine["WINEPREFIX"]) / "drive_c" / "users" / user
    shutil.rmtree(profile / ".kestro", ignore_errors=True)
    folder = scratch / "bin"
    folder.mkdir()
    shutil.copy2(EXE, folder / "kestro.exe")
    return WinKestro(wine, folder / "kestro.exe", profile)


def text(r):
    return r.stdout.decode("utf-8", "replace")


# DLLs that come with Windows itself (x86-64, Windows 10 and later). Anything else the
# program imports would have to ship beside it, and kestro.exe is one file.
WINDOWS_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "shell32.dll", "ole32.dll", "ws2_32.dll",
                "crypt32.dll", "bcrypt.dll", "msvcrt.dll"}


def imported_functions(exe):
    """{DLL name in lower case: [imported function names]} from the program's import tables."""
    dump = subprocess.run([OBJDUMP, "-p", str(exe)], capture_output=True, text=True, check=True).stdout
    imports, current = {}, None
    for line in dump.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            current = imports.setdefault(m.group(1).lower(), [])
        elif current is not None:
            entry = re.match(r"\s*[0-9a-f]+\s+[0-9]+\s+(\S+)", line)
            if entry:
                current.append(entry.group(1))
            elif not line.strip():
                current = None
    return imports


def test_imports_only_dlls_of_windows():
    assert OBJDUMP, "x86_64-w64-mingw32-objdump is missing (binutils-mingw-w64-x86-64, bash scripts/build-windows)"
    imports = imported_functions(EXE)
    assert imports.get("kernel32.dll"), f"no import table read from {EXE}: {imports}"
    foreign = {dll: functions for dll, functions in imports.items() if dll not in WINDOWS_DLLS}
    assert foreign == {}, ("kestro.exe would not start on a Windows without these DLLs; "
                           "a library linked their import library instead of a static one "
                           "(rebuild with bash scripts/build-windows)")


def test_version_and_help(kestro):
    r = kestro.run("--version")
    assert (r.returncode, text(r)) == (0, VERSION_LINE)
    assert text(kestro.run("-v")) == VERSION_LINE
    assert text(kestro.run("version")) == VERSION_LINE
    # By its full path the program's name is "Z:\...\kestro.exe", which fails the program-name test.
    r = kestro.run("--version", direct=True)
    assert r.returncode == 1
    assert r.stderr.decode().startswith("Error: unknown flag: --version\n")
    r = kestro.run("help")
    assert r.returncode == 0
    assert text(r).startswith("Velakestro CLI") or "Available Commands:" in text(r)
    assert "\r\n" not in text(r), "output keeps plain line feeds, as on the other platforms"
    # No argument: the logo, drawn with U+2588, arrives as UTF-8.
    r = kestro.run()
    assert r.returncode == 0
    assert "\u2588" * 7 in text(r)


@pytest.mark.parametrize("args,key,value,shown", [
    (["telemetry", "disable"], "telemetry", False, "Telemetry is off\n"),
    (["logger", "enable"], "log", True, "Kestro logging is on\n"),
    (["auto-update", "enable"], "autoupdate", True, "Auto-update is on\n"),
])
def test_switches_write_the_profile_settings(kestro, args, key, value, shown):
    r = kestro.run(*args)
    assert (r.returncode, text(r)) == (0, shown)
    assert kestro.settings() == {key: value}
    if key == "log":
        r = kestro.run("logger", "status")
        assert text(r) == "Kestro logging is on\n"
        assert "kestro logger status command" in (kestro.settings_dir / "kestro-cli.log").read_text()
    # Written whole: no temporary file is left beside the settings.
    assert sorted(p.name for p in kestro.settings_dir.iterdir() if "tmp" in p.name) == []


def test_login_whoami_and_a_platform_request(kestro):
    with FakeIdentity() as idp, FakeWebApp(ROUTE) as web, FakePlatform() as platform:
        bearer = idp.bearer(sub="user-7")
        web.authorization = bearer
        env = {"KESTRO_JWKS_URL": idp.jwks_url, "KESTRO_REDIRECT_URL_LOGIN": web.sign_in_url,
               "KESTRO_BACKEND_API_URL": platform.url, "BROWSER": HANDOFF_BROWSER}
        r = kestro.run("login", env=env)
        assert r.returncode == 0, r
        assert text(r).endswith("Logged in successfully\n")
        assert kestro.settings()["token"] == bearer
        assert kestro.settings()["userid"] == "user-7"
        assert web.wait_report()["status"] == 200
        # Nobody but the owner may read the token: wine maps the file's access list to the mode.
        assert kestro.settings_file.stat().st_mode & 0o007 == 0

        r = kestro.run("whoami", env=env)
        assert r.returncode == 0, r
        assert "user-7" in text(r)

        platform.script("GET", "/environments", 200, [
            {"id": "1", "name": "prød", "slug": "p", "is_default": False, "is_active": True,
             "created": "2026-01-02T03:04:05Z", "cloud_account": "9"}])
        r = kestro.run("env", "ls", env=env)
        assert r.returncode == 0, r
        assert r.stdout == "total 1\n1   prød    9   p   \n\n".encode()
        assert platform.last("GET", "/environments").headers.get("Authorization") == bearer


def test_bprint_init_with_piped_answers(kestro, scratch):
    project = scratch / "My Project"
    project.mkdir()
    r = kestro.run("bprint", "init", input="\n" * 7, cwd=project)
    assert r.returncode == 0, r
    assert text(r).endswith("Is this OK? [yes] Configuration saved successfully.\n")
    assert (project / "kestro.json").read_text() == (
        '{\n  "author": "",\n  "description": "",\n  "license": "ISC",\n  "name": "my-project",\n'
        '  "version": "1.0.0"\n}')


def test_bprint_publish_sends_the_archive(kestro, scratch):
    work = scratch / "bp"
    write_blueprint(work)
    with FakeIdentity() as idp, FakePlatform() as platform:
        kestro.settings_dir.mkdir(parents=True, exist_ok=True)
        kestro.settings_file.write_text(f"token: {idp.bearer(sub='user-1')}\nuserid: user-1\n")
        platform.script("POST", "/package", 200, PACKAGE_ANSWER)
        r = kestro.run("bprint", "publish", cwd=work,
                       env={"KESTRO_JWKS_URL": idp.jwks_url, "KESTRO_BACKEND_API_URL": platform.url})
        assert r.returncode == 0, r.stderr.decode()[:300]
        assert text(r) == PUBLISHED
        check_published_archive(platform)


def test_update_replaces_the_running_program(kestro):
    # The "new release" is this program with bytes appended, which Windows ignores.
    new_program = EXE.read_bytes() + b"\0kestro-next-release"
    with FakeGitHub() as github:
        github.add_release("v1.0.0", {"kestro.exe": b"old"})
        github.add_release("v97.0.0", {"kestro.exe": new_program, "kestro-linux-amd64": b"#!/bin/sh\n"},
                           checksums=True)
        env = {"KESTRO_GITHUB_API_URL": github.url, "KESTRO_TOKEN_GITHUB": "ghp_" + "T" * 36}
        r = kestro.run("update", input="y\n", env=env)
        assert r.returncode == 0, r
        assert text(r) == ("kestro version v97.0.0 is available. Do you want update? [yN] Updating.. \n"
                           "You updated to version v97.0.0\n")
        fetched = sorted(req.path.rsplit("/", 1)[1] for req in github.download_requests())
        assert fetched == ["checksums.txt", "kestro.exe"]
    assert kestro.exe.read_bytes() == new_program
    # The replaced program still runs, and its first run removes the copies that
    # updates moved aside (a running program cannot be deleted on Windows; wine
    # lets the replace succeed at once, so one such copy is planted here).
    (kestro.exe.parent / "kestro.exe.old-0123456789abcdef").write_bytes(b"old program")
    r = kestro.run("version")
    assert text(r) == VERSION_LINE
    assert sorted(p.name for p in kestro.exe.parent.iterdir()) == ["kestro.exe"]
