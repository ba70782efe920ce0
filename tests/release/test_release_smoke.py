"""Smoke test of the release assets in dist/ (bash scripts/release): each static Linux
program runs in an empty root — a folder holding only the program, /etc/hosts,
/etc/resolv.conf, an /etc/nsswitch.conf naming only modules that are not there, a test
certificate authority's bundle in one of the places the distributions keep theirs, an empty
home folder, /tmp and a mount point for /proc — entered
with `unshare --root`, so no library, NSS module, trust store or configuration of this
machine is within its reach. The arm64 program runs there through qemu-aarch64-static.

Names resolve the way the static program does it on a foreign system: id.kestro.test and
github.kestro.test through the root's /etc/hosts, api.kestro.test through a name server
named by the root's /etc/resolv.conf (tests/release/fake_dns.py).

Run by scripts/release-smoke (as root: entering a root needs it); scripts/test runs it when
dist/ exists. KESTRO_RELEASE_REBUILD=1 adds the second build of the tree, which must give the
same checksums.txt."""

import hashlib
import os
import shutil
import stat
import subprocess
import sys
import threading
from pathlib import Path

import pytest
import yaml

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(HERE))

from fake_dns import FakeDNS  # noqa: E402
from fakes.github import FakeGitHub  # noqa: E402
from fakes.identity import FakeIdentity  # noqa: E402
from fakes.platform import FakePlatform  # noqa: E402
from fakes.tls import TestAuthority, serve_tls  # noqa: E402
from fakes.webapp import FakeWebApp  # noqa: E402
from smoke_blueprint import PACKAGE_ANSWER, PUBLISHED, check_published_archive, write_blueprint  # noqa: E402

DIST = Path(os.environ.get("KESTRO_DIST") or ROOT / "dist")
ARCHES = ["amd64", "arm64"]
QEMU = shutil.which("qemu-aarch64-static") or "/usr/bin/qemu-aarch64-static"
UNSHARE = shutil.which("unshare") or "/usr/bin/unshare"
HANDOFF_BROWSER = ROOT / "tests" / "e2e" / "fakes" / "handoff_browser.py"
CLOSED = "http://127.0.0.1:9"
ROUTE = "0f3c2a9e-6b1d-4e57-8a2c-93d4b7e1f6a0"
HOME = "/home/user"
DNS_HOST = "127.83.0.1"
VERSION = next(line.split('"')[1] for line in (ROOT / "CMakeLists.txt").read_text().splitlines()
               if line.startswith("set(VERSION "))
VERSION_LINE = f"kestro CLI by Velakestro version: {VERSION}\n"
DEBIAN_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# The places a distribution keeps its trust store, in the order the program tries them; the
# last one is a folder of certificates named by their subject hash.
BUNDLE_PLACES = [DEBIAN_BUNDLE, "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem",
                 "/etc/ssl/certs/"]

pytestmark = [
    pytest.mark.skipif(not (DIST / "checksums.txt").is_file(), reason="needs dist/ (bash scripts/release)"),
    pytest.mark.skipif(os.geteuid() != 0, reason="entering an empty root needs root (bash scripts/release-smoke)"),
]


def asset(arch):
    return DIST / f"kestro-linux-{arch}"


# -- shared set-up -----------------------------------------------------------------------

@pytest.fixture(scope="session")
def relay(tmp_path_factory):
    out = tmp_path_factory.mktemp("relay") / "browser"
    subprocess.run(["cc", "-static", "-Os", "-o", str(out), str(HERE / "browser_relay.c")], check=True)
    return out


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pki")
    ca = TestAuthority(folder)
    cert, key = ca.issue(folder, ["api.kestro.test", "id.kestro.test", "github.kestro.test"])
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(ca.cert_path)],
                                  capture_output=True, text=True, check=True).stdout.strip()
    return {"ca": ca.cert_path.read_bytes(), "hash": subject_hash, "cert": cert, "key": key}


@pytest.fixture(scope="session")
def dns():
    with FakeDNS({"api.kestro.test": "127.0.0.1"}, host=DNS_HOST) as server:
        yield server


def named(fake, host):
    """The fake's address under a host name instead of 127.0.0.1."""
    fake.url = fake.url.replace("127.0.0.1", host, 1)
    return fake


class EmptyRoot:
    def __init__(self, folder, arch, program, pki, relay, bundle_place=DEBIAN_BUNDLE):
        self.arch = arch
        self.path = folder / f"root-{arch}"
        self.path.mkdir()
        self.program = self.path / "kestro"
        shutil.copyfile(program, self.program)
        self.program.chmod(0o755)
        if arch == "arm64":
            shutil.copyfile(QEMU, self.path / "qemu-aarch64-static")
            (self.path / "qemu-aarch64-static").chmod(0o755)
        etc = self.path / "etc"
        etc.mkdir()
        (etc / "hosts").write_text("127.0.0.1 localhost\n::1 localhost\n"
                                   "127.0.0.1 id.kestro.test github.kestro.test\n")
        (etc / "resolv.conf").write_text(f"nameserver {DNS_HOST}\n")
        # NSS names only modules that are not there (systemd's and SSSD's), so a program that
        # looked names up through the C library would find none: the static program must
        # resolve them itself, from /etc/hosts and the name server of /etc/resolv.conf.
        (etc / "nsswitch.conf").write_text("passwd: sss systemd\nhosts: mymachines myhostname\n"
                                           "services: sss\n")
        if bundle_place:
            place = self.path / bundle_place.lstrip("/")
            if bundle_place.endswith("/"):
                place = place / f"{pki['hash']}.0"
            place.parent.mkdir(parents=True, exist_ok=True)
            place.write_bytes(pki["ca"])
        self.home = self.path / HOME.lstrip("/")
        self.home.mkdir(parents=True)
        (self.path / "proc").mkdir()
        (self.path / "tmp").mkdir()
        (self.path / "tmp").chmod(0o1777)
        shutil.copyfile(relay, self.path / "browser")
        (self.path / "browser").chmod(0o755)
        os.mkfifo(self.path / "browser.fifo")
        self.env = {"PATH": "/", "HOME": HOME, "LANG": "C.UTF-8", "TERM": "dumb", "BROWSER": "/browser",
                    "KESTRO_BACKEND_API_URL": CLOSED, "KESTRO_JWKS_URL": CLOSED + "/.well-known/jwks.json",
                    "KESTRO_REDIRECT_URL_LOGIN": CLOSED + "/cli-sign-in", "KESTRO_MIXPANEL_API_URL": CLOSED,
                    "KESTRO_GITHUB_API_URL": CLOSED, "KESTRO_HANDOFF_ROUTE_ID": ROUTE}

    def settings(self):
        return yaml.safe_load((self.home / ".kestro" / "environment.yaml").read_text()) or {}

    def write_settings(self, text):
        (self.home / ".kestro").mkdir(exist_ok=True)
        (self.home / ".kestro" / "environment.yaml").write_text(text)

    def run(self, *args, env=None, cwd=HOME, input="", timeout=180, drop=()):
        """Runs the program inside the root; drop names variables to leave out."""
        e = dict(self.env)
        e.update(env or {})
        for k in drop:
            e.pop(k, None)
        program = ["/qemu-aarch64-static", "/kestro"] if self.arch == "arm64" else ["/kestro"]
        cmd = [UNSHARE, "--mount-proc=/proc", f"--root={self.path}", f"--wd={cwd}", *program, *args]
        return subprocess.run(cmd, input=input.encode(), capture_output=True, env=e, timeout=timeout)


class BrowserRelay:
    """The outside end of the root's /browser: reads the address the program opened and
    runs the browser stand-in with it."""

    def __init__(self, root):
        self.fifo = root.path / "browser.fifo"
        self.opened = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        with open(self.fifo) as f:
            url = f.readline().strip()
        if url:
            self.opened.append(url)
            subprocess.run(["/usr/bin/python3", str(HANDOFF_BROWSER), url], timeout=120,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        if self.thread.is_alive() and not self.opened:
            # Nobody opened the pipe: open it once so the reader sees its end.
            fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
            os.close(fd)
        self.thread.join(timeout=120)


@pytest.fixture(params=ARCHES)
def arch(request):
    if not asset(request.param).is_file():
        pytest.fail(f"{asset(request.param)} is missing: dist/ is incomplete")
    if request.param == "arm64" and not os.access(QEMU, os.X_OK):
        pytest.fail("qemu-aarch64-static is missing (bash scripts/release-smoke installs qemu-user-static)")
    return request.param


@pytest.fixture
def root(tmp_path, arch, pki, relay, dns):
    return EmptyRoot(tmp_path, arch, asset(arch), pki, relay)


def out(r):
    return r.stdout.decode("utf-8", "replace")


def err(r):
    return r.stderr.decode("utf-8", "replace")


# -- the files themselves ----------------------------------------------------------------

@pytest.mark.parametrize("arch_name", ARCHES)
def test_linux_assets_are_static_and_carry_no_build_path(arch_name):
    path = asset(arch_name)
    described = subprocess.run(["file", "-b", str(path)], capture_output=True, text=True, check=True).stdout
    assert "ELF 64-bit" in described and "statically linked" in described, described
    assert ("x86-64" if arch_name == "amd64" else "ARM aarch64") in described, described
    headers = subprocess.run(["readelf", "-lW", str(path)], capture_output=True, text=True, check=True).stdout
    assert "INTERP" not in headers and "Requesting program interpreter" not in headers
    dynamic = subprocess.run(["readelf", "-dW", str(path)], capture_output=True, text=True, check=True).stdout
    assert "(NEEDED)" not in dynamic, dynamic
    data = path.read_bytes()
    cache = os.environ.get("KESTRO_RELEASE_CACHE") or os.path.expanduser("~/.cache/kestro-release")
    for build_path in (str(ROOT), cache, "/.cache/kestro-release", "/build-release/"):
        assert build_path.encode() not in data, f"{path.name} holds the build path {build_path}"


def test_checksums_list_every_asset():
    listed = {}
    for line in (DIST / "checksums.txt").read_text().splitlines():
        digest, name = line.split("  ", 1)
        listed[name] = digest
    assets = sorted(p.name for p in DIST.iterdir() if p.name != "checksums.txt")
    # What scripts/release was asked to build (KESTRO_RELEASE_TARGETS, all by default).
    names = {"amd64": "kestro-linux-amd64", "arm64": "kestro-linux-arm64", "windows": "kestro.exe"}
    targets = os.environ.get("KESTRO_RELEASE_TARGETS", " ".join(names)).split()
    assert sorted(listed) == assets == sorted(names[t] for t in targets)
    for name, digest in listed.items():
        assert hashlib.sha256((DIST / name).read_bytes()).hexdigest() == digest, name


# -- running in the empty root -----------------------------------------------------------

def test_version_and_the_home_folder(root):
    # Nothing but what the program needs is in the root.
    expected = {"kestro", "etc", "home", "proc", "tmp", "browser", "browser.fifo"}
    if root.arch == "arm64":
        expected.add("qemu-aarch64-static")
    assert {p.name for p in root.path.iterdir()} == expected
    r = root.run("--version")
    assert (r.returncode, out(r), err(r)) == (0, VERSION_LINE, "")
    # A switch writes the settings under HOME.
    r = root.run("telemetry", "disable")
    assert (r.returncode, out(r)) == (0, "Telemetry is off\n"), err(r)
    assert root.settings() == {"telemetry": False}
    # Without HOME the static program has no home folder (it asks no password database):
    # it says so (the log's start and finish records too, each on a line of its own) and
    # runs nothing.
    r = root.run("telemetry", "enable", drop=["HOME"])
    missing = "error get user home dir $HOME is not defined"
    assert out(r) == (f"{missing}\n{missing}\nfailed to read env config: error setting env config, err: {missing}\n"
                      f"{missing}\n"), err(r)
    assert root.settings() == {"telemetry": False}


def test_login_with_the_browser_stand_in(root, pki):
    with named(serve_tls(FakeIdentity(), pki["cert"], pki["key"]), "id.kestro.test") as idp, \
            FakeWebApp(ROUTE) as web:
        bearer = idp.bearer(sub="user-7")
        web.authorization = bearer
        relay = BrowserRelay(root)
        try:
            r = root.run("login", env={"KESTRO_JWKS_URL": idp.jwks_url, "KESTRO_REDIRECT_URL_LOGIN": web.sign_in_url})
        finally:
            relay.close()
        assert r.returncode == 0, (out(r), err(r))
        assert out(r).endswith("Logged in successfully\n"), out(r)
        assert relay.opened and relay.opened[0].startswith(web.sign_in_url + "?port=")
        assert web.wait_report()["status"] == 200
        assert idp.jwks_requests(), "the token was checked against the identity service's keys"
    assert root.settings()["token"] == bearer
    assert root.settings()["userid"] == "user-7"


def signed_in(root, idp):
    bearer = idp.bearer(sub="user-1")
    root.write_settings(f"token: {bearer}\nuserid: user-1\n")
    return bearer


@pytest.mark.parametrize("place", BUNDLE_PLACES)
def test_env_ls_over_https_with_the_bundle_in_each_usual_place(tmp_path, arch, pki, relay, dns, place):
    root = EmptyRoot(tmp_path, arch, asset(arch), pki, relay, bundle_place=place)
    with named(serve_tls(FakeIdentity(), pki["cert"], pki["key"]), "id.kestro.test") as idp, \
            named(serve_tls(FakePlatform(), pki["cert"], pki["key"]), "api.kestro.test") as platform:
        bearer = signed_in(root, idp)
        platform.script("GET", "/environments", 200, [
            {"id": "1", "name": "prød", "slug": "p", "is_default": False, "is_active": True,
             "created": "2026-01-02T03:04:05Z", "cloud_account": "9"}])
        env = {"KESTRO_JWKS_URL": idp.jwks_url, "KESTRO_BACKEND_API_URL": platform.url}
        r = root.run("env", "ls", env=env)
        assert r.returncode == 0, (out(r), err(r))
        assert r.stdout == "total 1\n1   prød    9   p   \n\n".encode()
        assert platform.last("GET", "/environments").headers.get("Authorization") == bearer
        # The platform's name came from the name server of the root's resolv.conf.
        assert dns.asked("api.kestro.test"), "api.kestro.test was not asked of the name server"


def test_no_trust_store_no_connection(tmp_path, arch, pki, relay, dns):
    root = EmptyRoot(tmp_path, arch, asset(arch), pki, relay, bundle_place=None)
    with named(serve_tls(FakeGitHub(), pki["cert"], pki["key"]), "github.kestro.test") as github:
        github.add_release("v97.0.0", dist_release())
        r = update(root, github)
        assert github.api_requests() == []
    assert out(r).startswith(f'error getting last version: Get "{github.url}/repos/'), out(r)
    assert "the server's TLS certificate is not trusted: unable to get local issuer certificate" in out(r), out(r)


def test_bprint_publish_sends_the_archive(root, pki):
    write_blueprint(root.home / "bp")
    with named(serve_tls(FakeIdentity(), pki["cert"], pki["key"]), "id.kestro.test") as idp, \
            named(serve_tls(FakePlatform(), pki["cert"], pki["key"]), "api.kestro.test") as platform:
        signed_in(root, idp)
        platform.script("POST", "/package", 200, PACKAGE_ANSWER)
        r = root.run("bprint", "publish", cwd=f"{HOME}/bp",
                     env={"KESTRO_JWKS_URL": idp.jwks_url, "KESTRO_BACKEND_API_URL": platform.url})
        assert r.returncode == 0, (out(r), err(r))
        assert out(r) == PUBLISHED
        check_published_archive(platform)


def dist_release():
    """Every file of dist/ as a release asset, checksums.txt as it stands."""
    return {p.name: p.read_bytes() for p in sorted(DIST.iterdir()) if p.is_file()}


def update(root, github, answer="y\n", env=None):
    e = {"KESTRO_GITHUB_API_URL": github.url, "KESTRO_TOKEN_GITHUB": "ghp_" + "T" * 36}
    e.update(env or {})
    return root.run("update", input=answer, env=e)


def test_update_replaces_the_running_copy_with_its_own_kind(root, pki):
    # The installed copy differs from the release's program (bytes after the ELF image are
    # ignored by the loader), so the replacement shows.
    installed = asset(root.arch).read_bytes() + b"\0an older build"
    root.program.write_bytes(installed)
    before = root.program.stat().st_ino
    with named(serve_tls(FakeGitHub(), pki["cert"], pki["key"]), "github.kestro.test") as github:
        github.add_release("v1.0.0", {"kestro-linux-amd64": b"old", "kestro-linux-arm64": b"old"})
        github.add_release("v97.0.0", dist_release())
        r = update(root, github)
        assert r.returncode == 0, (out(r), err(r))
        assert out(r) == ("kestro version v97.0.0 is available. Do you want update? [yN] Updating.. \n"
                          "You updated to version v97.0.0\n")
        fetched = sorted(req.path.rsplit("/", 1)[1] for req in github.download_requests())
        assert fetched == ["checksums.txt", f"kestro-linux-{root.arch}"]
    assert root.program.read_bytes() == asset(root.arch).read_bytes()
    assert root.program.stat().st_ino != before, "the new program was renamed into place"
    assert stat.S_IMODE(root.program.stat().st_mode) & 0o111
    assert sorted(p.name for p in root.path.iterdir() if p.name.startswith(".")) == []
    r = root.run("--version")
    assert (r.returncode, out(r)) == (0, VERSION_LINE)


def test_update_names_the_missing_asset_and_honours_the_override(root, pki):
    program = root.program.read_bytes()
    with named(serve_tls(FakeGitHub(), pki["cert"], pki["key"]), "github.kestro.test") as github:
        others = {k: v for k, v in dist_release().items() if k != f"kestro-linux-{root.arch}"}
        github.add_release("v97.0.0", others)
        r = update(root, github)
        assert out(r).endswith(f"Could not find asset kestro-linux-{root.arch} in release v97.0.0\n"), out(r)
        assert github.download_requests() == []
        assert root.program.read_bytes() == program

        # KESTRO_RELEASE_ASSET names the asset to fetch instead.
        github.add_release("v98.0.0", {"kestro-custom": program + b"\0custom"}, checksums=True)
        r = update(root, github, env={"KESTRO_RELEASE_ASSET": "kestro-custom"})
        assert out(r).endswith("You updated to version v98.0.0\n"), (out(r), err(r))
    assert root.program.read_bytes() == program + b"\0custom"


# -- building again ----------------------------------------------------------------------

@pytest.mark.skipif(os.environ.get("KESTRO_RELEASE_REBUILD", "0") != "1",
                    reason="KESTRO_RELEASE_REBUILD=1 (bash scripts/release-smoke sets it) builds the tree again")
def test_a_second_release_run_gives_the_same_checksums(tmp_path):
    # The same tree at another path, with build folders of its own: neither the path nor
    # the time of the build may reach the programs.
    copy = tmp_path / "second-clone"
    files = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           capture_output=True, check=True).stdout.split(b"\0")
    for f in filter(None, files):
        src = ROOT / f.decode()
        if src.is_file():
            dst = copy / f.decode()
            dst.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src, dst)
    env = dict(os.environ)
    if "SOURCE_DATE_EPOCH" not in env:
        # Outside git the copy has no commit: give it the first build's.
        env["SOURCE_DATE_EPOCH"] = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%ct"],
                                                  capture_output=True, text=True, check=True).stdout.strip()
    r = subprocess.run(["bash", str(copy / "scripts" / "release")], cwd=copy, env=env, capture_output=True,
                       text=True, timeout=4 * 3600)
    assert r.returncode == 0, r.stderr[-3000:]
    assert (copy / "dist" / "checksums.txt").read_text() == (DIST / "checksums.txt").read_text(), \
        "a second build of the same tree differs; was dist/ built from this tree?"
