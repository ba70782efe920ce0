"""Hardening of the built program against what the machine, the network and
a careless process can do to it:

- killed (SIGKILL) at seeded random moments while it writes the settings
  file, the manifest, or itself on update: each file is then exactly the old
  or the new content, and the next run works;
- a disk that refuses writes (a file-size limit, SIGXFSZ ignored so a write
  fails with EFBIG) and settings folders it cannot write: the old content
  stays byte for byte and the error names the file and the cause;
- servers that reset the connection, stall mid-body, answer garbage or an
  enormous body, as the platform API, the identity key set and GitHub: a
  clear error within the program's own time-outs and bounded memory;
- TLS with a certificate of a test authority: refused by default, accepted
  when SSL_CERT_FILE (or SSL_CERT_DIR) names the authority;
- the access token: after every command that handles it has run with
  logging on, it is in no log record, no output and no file but the settings
  file, which is owner-only.
"""

import fcntl
import hashlib
import io
import json
import os
import random
import re
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zipfile
from pathlib import Path

import pytest
import yaml

from conftest import (HANDOFF_ROUTE_ID, KESTRO_BIN, NOT_A_FOLDER, WINDOWS, Kestro, assert_owner_only, built_version,
                      err, free_port, out, program_copy, release_program)
from fakes.aws import FakeAWS
from fakes.github import FakeGitHub
from fakes.identity import FakeIdentity
from fakes.misbehaving import Misbehaving
from fakes.platform import FakePlatform, multipart_parts, platform_error
from fakes.tasks import ScriptedTask
from fakes.server import Redirecting
from fakes.tls import TestAuthority, serve_tls

FAKES = Path(__file__).parent / "fakes"
HANDOFF_BROWSER = str(FAKES / "handoff_browser.py")
NO_IDENTITY = "Can't determine user identity. Use `kestro login` to associate CLI with an identity.\n"
UNREACHABLE = "☓ Can't reach the identity service to check your sign-in: "
ASSET = "kestro.exe" if WINDOWS else "kestro-linux-amd64"
NEW_VERSION = "97.0.0"
SETPRIV = shutil.which("setpriv")
MiB = 1 << 20


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MiB), b""):
            h.update(block)
    return h.hexdigest()


class Finished:
    """One run: its status, texts, wall time and peak memory."""

    def __init__(self, returncode, stdout, stderr, seconds, peak_kib):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.seconds = seconds
        self.peak_kib = peak_kib


TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def run_measured(k, *args, cwd=None, env=None, input=None, preexec_fn=None, timeout=60, argv=None):
    """Runs kestro and measures its own peak resident memory: through GNU
    time where installed (a child forked from this big test process would
    inherit its high-water mark), else by watching the process's VmHWM.
    Output goes through pipes: a file-size limit would cut output written
    to files."""
    e = dict(k.env)
    e.update(env or {})
    argv = list(argv or [k.binary, *args])
    peak_file = None
    if TIME:
        fd, peak_file = tempfile.mkstemp(prefix="kestro-peak-")
        os.close(fd)
        argv = [TIME, "-f", "%M", "-o", peak_file, *argv]
    start = time.monotonic()
    p = subprocess.Popen(argv, env=e, cwd=cwd or k.home,
                         stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
    texts = {}
    watched = [0]

    def drain(name, stream):
        texts[name] = stream.read().decode("utf-8", "replace")

    def watch():
        while p.poll() is None:
            try:
                with open(f"/proc/{p.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            watched[0] = max(watched[0], int(line.split()[1]))
            except (OSError, ValueError):
                pass
            time.sleep(0.005)

    threads = [threading.Thread(target=drain, args=(n, s)) for n, s in (("out", p.stdout), ("err", p.stderr))]
    if not TIME:
        threads.append(threading.Thread(target=watch))
    for t in threads:
        t.start()
    if input is not None:
        p.stdin.write(input.encode())
        p.stdin.close()
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    seconds = time.monotonic() - start
    for t in threads:
        t.join()
    p.stdout.close()
    p.stderr.close()
    peak = watched[0]
    if peak_file:
        with open(peak_file) as f:
            lines = f.read().split()
        os.unlink(peak_file)
        peak = int(lines[-1]) if lines and lines[-1].isdigit() else 0
    res = Finished(p.returncode, texts["out"], texts["err"], seconds, peak)
    assert seconds < timeout, f"kestro did not end within {timeout} s: {res.stdout!r} {res.stderr!r}"
    return res


# ==== killed while writing =======================================================

# Each command is first run to the end while it is watched, which shows how
# long it writes. Each kill then comes a seeded random delay after the
# program is seen writing (within about twice that long, so some kills land
# mid-write and some after the file is in place), and one comes at the first
# sight of the write.
SEED = 20261216
ROUNDS = 6


def start_run(argv, env, cwd, input=None):
    p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE if input else subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if input:
        p.stdin.write(input.encode())
        p.stdin.close()
        p.stdin = None
    return p


class KillTarget:
    """One file-writing command, the file it writes, and how its temporary
    file is named (a prefix in the file's folder)."""

    def __init__(self, argv, env, cwd, path, prefix, reset, input=None):
        self.argv, self.env, self.cwd, self.path = argv, env, cwd, path
        self.prefix, self.reset, self.input = prefix, reset, input

    def _temp_present(self, before=()):
        return any(n.startswith(self.prefix) and n not in before for n in os.listdir(self.path.parent))

    def _writing(self, pid):
        """Whether the process holds its temporary file open: a named one
        beside the target, or one without a name yet ("#…" to the kernel)."""
        folder = str(self.path.parent)
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            return False
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            target = target.removesuffix(" (deleted)")
            name = os.path.basename(target)
            if os.path.dirname(target) == folder and (name.startswith(self.prefix) or name.startswith("#")):
                return True
        return False

    def _wait_for_write(self, p, limit=60):
        start = time.monotonic()
        while p.poll() is None and time.monotonic() - start < limit:
            if self._writing(p.pid):
                return time.monotonic()
        return None

    def calibrate(self):
        """Runs once to the end; returns the run's result and how long it
        was seen writing."""
        self.reset()
        p = start_run(self.argv, self.env, self.cwd, self.input)
        began = self._wait_for_write(p)
        while p.poll() is None and self._writing(p.pid):
            pass
        ended = time.monotonic()
        stdout, stderr = p.communicate()
        span = max(ended - began, 0.001) if began else 0.001
        return (p.returncode, stdout.decode(), stderr.decode()), span

    def kill_rounds(self, old_sha, new_sha, span, seed, leaves_nothing=True):
        """Kills the command at seeded delays after it is seen writing, and
        once at the first sight of the write. Every outcome must be the old
        or the new content, never a mix; the kill at the first sight must
        find the old content and, with leaves_nothing, no temporary file
        left behind. Returns the outcomes."""
        rng = random.Random(seed)
        delays = [0.0] + [rng.uniform(0.0, 2.0) * span for _ in range(ROUNDS)]
        outcomes = []
        for delay in delays:
            self.reset()
            before = set(os.listdir(self.path.parent))  # what earlier kills left
            p = start_run(self.argv, self.env, self.cwd, self.input)
            began = self._wait_for_write(p)
            writing = False
            if began is not None:
                while p.poll() is None and time.monotonic() - began < delay:
                    pass
                writing = self._writing(p.pid)
                if p.poll() is None:
                    p.send_signal(signal.SIGKILL)
            p.communicate()
            got = sha256_of(self.path)
            assert got in (old_sha, new_sha), f"torn file after a kill {delay:.4f} s into the write"
            left = self._temp_present(before)
            if writing and delay == 0.0:
                # Killed right as the write began, long before the file could
                # be put in place: the old content, and nothing beside it.
                assert got == old_sha, "killed as the write began, yet the new content is in place"
                assert not (leaves_nothing and left), "a kill while writing left a temporary file"
            outcomes.append(("new" if got == new_sha else "old") + (" (killed writing)" if writing else "")
                            + (" temp left" if left else ""))
        return outcomes


# The kill at the first sight of the write must come before the program is
# done with it: beside the load of other tests it came late, once the
# temporary file had its name.
KILLED_AT_FIRST_WRITE = pytest.mark.alone("killed at the first sight of its write")


def temporaries(folder, keep):
    return sorted(n for n in os.listdir(folder) if n not in keep)


@KILLED_AT_FIRST_WRITE
def test_settings_file_is_old_or_new_after_sigkill(kestro):
    # A large settings file makes the rewrite take a while.
    kestro.write_settings(f"notes: {'n' * (256 << 10)}\ntoken: Bearer keep.me.please\nport: \"9911\"\n")
    assert kestro.run("auto-update", "disable").returncode == 0
    old = kestro.settings_file.read_bytes()  # as the program itself writes it

    def reset():
        kestro.settings_file.write_bytes(old)
        os.chmod(kestro.settings_file, 0o600)

    target = KillTarget([kestro.binary, "auto-update", "enable"], kestro.env, kestro.home, kestro.settings_file,
                        ".environment.yaml.", reset)
    (status, stdout, _), span = target.calibrate()
    assert (status, stdout) == (0, "Auto-update is on\n")
    new = kestro.settings_file.read_bytes()
    assert new == old.replace(b"autoupdate: false\n", b"autoupdate: true\n") and new != old

    # Windows has no file without a name: a kill leaves the named temporary file,
    # which the next runs pass over (checked below).
    outcomes = target.kill_rounds(hashlib.sha256(old).hexdigest(), hashlib.sha256(new).hexdigest(), span, SEED,
                                  leaves_nothing=not WINDOWS)
    print("settings file after each kill:", outcomes)
    assert_owner_only(kestro.settings_file, 0o600)
    # Whatever a kill left behind, the next runs read and write the settings.
    leftovers = temporaries(kestro.settings_dir, {"environment.yaml"})
    assert all(n.startswith(".environment.yaml.tmp-") for n in leftovers), leftovers
    reset()
    assert out(kestro.run("auto-update", "status")) == "Auto-Update is off\n"
    assert out(kestro.run("auto-update", "enable")) == "Auto-update is on\n"
    assert kestro.settings_file.read_bytes() == new
    assert out(kestro.run("auto-update", "status")) == "Auto-Update is on\n"


BIG_MANIFEST = {
    "name": "bp",
    "version": "1.0.0",
    "description": "d" * (256 << 10),
    "license": "ISC",
    "packages": [{"name": f"dep{i}", "version": "1.0.0", "properties": {"i": i}} for i in range(200)],
}


MANIFEST_WRITERS = {
    # case -> arguments, piped answers, whether the command verifies the token
    "create tf": (["bprint", "create", "tf"], None, False),
    "init over an existing file": (["bprint", "init"], "\n" * 7, False),
    "add-repo": (["bprint", "add-repo", "https://github.com/acme/net"], None, True),
}


@pytest.mark.parametrize("case", list(MANIFEST_WRITERS))
@KILLED_AT_FIRST_WRITE
def test_manifest_is_old_or_new_after_sigkill(kestro, tmp_path, case):
    args, answers, signed_in = MANIFEST_WRITERS[case]
    work = tmp_path / "bp"
    work.mkdir()
    manifest = work / "kestro.json"
    old = json.dumps(BIG_MANIFEST, indent=2).encode()

    def reset():
        manifest.write_bytes(old)

    with FakeIdentity() as idp:
        if signed_in:
            kestro.env["KESTRO_JWKS_URL"] = idp.jwks_url
            kestro.write_settings(f"token: {idp.bearer()}\nuserid: user-1\n")
        target = KillTarget([kestro.binary, *args], kestro.env, work, manifest, ".kestro.json.", reset, answers)
        (status, _, stderr), span = target.calibrate()
        assert status == 0, stderr
        new = manifest.read_bytes()
        assert new != old and json.loads(new)

        outcomes = target.kill_rounds(hashlib.sha256(old).hexdigest(), hashlib.sha256(new).hexdigest(), span,
                                      SEED + 1, leaves_nothing=not WINDOWS)  # as for the settings file
        print(case, "manifest after each kill:", outcomes)
        leftovers = temporaries(work, {"kestro.json", "src"})
        assert all(n.startswith(".kestro.json.tmp-") for n in leftovers), leftovers
        # Whatever a kill left behind, the next rewrite goes through.
        (status, _, stderr), _ = target.calibrate()
        assert status == 0, stderr
        assert manifest.read_bytes() == new


# -- the program itself on update

# A program of this machine's format, long enough for kills to land mid-write
# (the bytes after its end are never run).
NEW_PROGRAM = release_program(NEW_VERSION) + b"\0" * (8 * MiB)


@pytest.fixture
def installed(tmp_path, github):
    """A copy of the built program in a folder of its own, talking to the
    fake GitHub."""
    k = program_copy(tmp_path, github)
    copy = k.copy
    k.original_sha = sha256_of(copy)

    def restore():
        if sha256_of(copy) != k.original_sha:
            shutil.copy2(os.environ["KESTRO_EXE"] if WINDOWS else KESTRO_BIN, copy)
            os.chmod(copy, 0o755)

    k.restore = restore
    return k


@KILLED_AT_FIRST_WRITE
def test_program_is_old_or_new_after_sigkill_during_update(installed, github):
    k = installed
    github.add_release("v" + NEW_VERSION, {ASSET: NEW_PROGRAM}, checksums=True)
    new_sha = hashlib.sha256(NEW_PROGRAM).hexdigest()
    target = KillTarget([k.binary, "update", "--auto"], k.env, k.home, k.copy, f".{k.copy.name}.update-", k.restore)
    (_, stdout, _), span = target.calibrate()
    assert stdout.endswith(f"You updated to version v{NEW_VERSION}\n"), stdout
    assert sha256_of(k.copy) == new_sha

    # The download's temporary file is named from the start, so a kill
    # mid-download leaves it (the program itself stays whole).
    outcomes = target.kill_rounds(k.original_sha, new_sha, span, SEED + 2, leaves_nothing=False)
    print("program after each kill:", outcomes)
    k.restore()
    r = k.run("--version", timeout=30)
    assert r.returncode == 0 and out(r) == f"kestro CLI by Velakestro version: {built_version()}\n"
    # A leftover download is never taken for the program, and the next
    # update goes through beside it.
    leftovers = temporaries(k.folder, {k.copy.name})
    assert all(n.startswith(f".{k.copy.name}.update-") for n in leftovers), leftovers
    (_, stdout, _), _ = target.calibrate()
    assert stdout.endswith(f"You updated to version v{NEW_VERSION}\n"), stdout
    assert sha256_of(k.copy) == new_sha
    if not WINDOWS:  # Windows has no mode bits
        assert stat.S_IMODE(os.stat(k.copy).st_mode) == 0o755


# ==== a disk that refuses writes ===================================================

def file_size_limit(nbytes):
    """Child set-up: writes past nbytes fail with EFBIG instead of killing the
    process with SIGXFSZ."""

    def preexec():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (nbytes, nbytes))

    return preexec


SETTINGS_BEFORE = f"notes: {'n' * 8000}\ntoken: Bearer keep.me.please\nuserid: u-1\nport: \"9911\"\n"

SETTINGS_WRITERS = [
    # args, the error's first line (after "Error: "), with {path} for the settings file
    (["telemetry", "enable"], "failed to enable telemetry: write {path}: file too large"),
    (["logger", "enable"], "failed to enable logger: write {path}: file too large"),
    (["auto-update", "disable"], "failed to disable auto-update: write {path}: file too large"),
    (["update-port", "-p", "9100"], "failed to update port: write {path}: file too large"),
    (["logout"], "Error logout write {path}: file too large"),
]


@pytest.mark.posix_only("file-size limit (ulimit -f)")
@pytest.mark.parametrize("args,first_line", SETTINGS_WRITERS, ids=[" ".join(a) for a, _ in SETTINGS_WRITERS])
def test_settings_write_refused_by_the_disk_keeps_the_file(kestro, args, first_line):
    kestro.write_settings(SETTINGS_BEFORE)
    os.chmod(kestro.settings_file, 0o600)
    before = kestro.settings_file.read_bytes()
    r = run_measured(kestro, *args, preexec_fn=file_size_limit(4096))
    assert r.returncode == 1, r.stdout
    assert r.stderr.startswith("Error: " + first_line.format(path=kestro.settings_file) + "\n"), r.stderr
    assert kestro.settings_file.read_bytes() == before
    assert_owner_only(kestro.settings_file, 0o600)
    assert temporaries(kestro.settings_dir, {"environment.yaml"}) == []


@pytest.mark.posix_only("file-size limit (ulimit -f)")
def test_manifest_write_refused_by_the_disk_keeps_the_file(kestro, tmp_path):
    work = tmp_path / "bp"
    work.mkdir()
    manifest = work / "kestro.json"
    before = json.dumps({"name": "bp", "version": "1.0.0", "description": "x" * 2000}, indent=2).encode()
    cases = [
        (["bprint", "create", "tf"], None, "🔴 Blueprint create ended with an error:\n"),
        (["bprint", "init"], "\n" * 7, "🔴 Blueprint init ended with an error:\n"),
    ]
    for args, answers, title in cases:
        manifest.write_bytes(before)
        r = run_measured(kestro, *args, cwd=work, input=answers, preexec_fn=file_size_limit(64))
        assert r.returncode == 1, r.stderr
        assert r.stdout.endswith(f"{title}Error writing config file: write {manifest}: file too large (Code: 101)\n"), \
            r.stdout
        assert manifest.read_bytes() == before
        assert temporaries(work, {"kestro.json", "src"}) == []


@pytest.mark.posix_only("file-size limit (ulimit -f)")
def test_update_refused_by_the_disk_keeps_the_program(installed, github):
    k = installed
    github.add_release("v" + NEW_VERSION, {ASSET: NEW_PROGRAM})
    r = run_measured(k, "update", "--auto", preexec_fn=file_size_limit(MiB))
    assert r.returncode == 1
    assert re.fullmatch(rf"kestro version v{NEW_VERSION} is available\. Updating\.\. \n"
                        rf"Failed to save file: write {re.escape(str(k.folder))}/\.kestro\.update-[0-9a-f]+: "
                        rf"file too large\n", r.stdout), r.stdout
    assert sha256_of(k.copy) == k.original_sha
    assert temporaries(k.folder, {"kestro"}) == []


# -- settings folders that cannot be written

@pytest.fixture
def unprivileged(tmp_path):
    """A runner whose file permissions bind: as root, through setpriv as the
    nobody user in a home it can reach; otherwise as the user itself."""
    if os.geteuid() == 0 and not SETPRIV:
        pytest.skip("root without setpriv ignores file modes")
    top = Path(tempfile.mkdtemp(prefix="kestro-harden-", dir="/tmp"))
    os.chmod(top, 0o755)
    k = Kestro(top)
    k.argv = [SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups", k.binary] if os.geteuid() == 0 \
        else [k.binary]
    yield k
    for root, dirs, _ in os.walk(top):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
    shutil.rmtree(top, ignore_errors=True)


READ_ONLY_CASES = [
    (["logout"], "Error: Error logout open {path}: permission denied\n"),
    (["update-port", "-p", "9100"], "Error: failed to update port: open {path}: permission denied\n"),
    (["telemetry", "disable"], "Error: failed to disable telemetry: open {path}: permission denied\n"),
]


@pytest.mark.posix_only("another user's rights through setpriv")
@pytest.mark.parametrize("args,first_line", READ_ONLY_CASES, ids=[" ".join(a) for a, _ in READ_ONLY_CASES])
def test_read_only_settings_folder_keeps_the_file(unprivileged, args, first_line):
    k = unprivileged
    k.write_settings("token: Bearer keep.me.please\nuserid: u-1\ntelemetry: true\n")
    before = k.settings_file.read_bytes()
    os.chmod(k.settings_file, 0o644)  # readable by the unprivileged user
    os.chmod(k.settings_dir, 0o555)
    try:
        r = run_measured(k, argv=k.argv + args, cwd="/")
    finally:
        os.chmod(k.settings_dir, 0o755)
    assert r.returncode == 1, r.stdout
    assert r.stderr.startswith(first_line.format(path=k.settings_file)), r.stderr
    assert k.settings_file.read_bytes() == before
    assert temporaries(k.settings_dir, {"environment.yaml"}) == []


SETTINGS_IN_THE_WAY = {
    # what stands where the program keeps its settings -> what every command says
    "settings folder is a file": (lambda k: k.settings_dir.write_text("not a folder\n"), 1,
                                  "failed to read env config: error setting env config, err: open {file}: "
                                  f"{NOT_A_FOLDER}\n", ""),
    # A folder opens but cannot be read: a read error, not empty settings.
    "settings file is a folder": (lambda k: (k.settings_dir / "environment.yaml").mkdir(parents=True), 1,
                                  "failed to read env config: error reading env config file: read {file}: "
                                  "is a directory\n", ""),
}


@pytest.mark.parametrize("case", list(SETTINGS_IN_THE_WAY))
def test_settings_path_taken_by_something_else(kestro, case):
    make, status, stdout, stderr_head = SETTINGS_IN_THE_WAY[case]
    make(kestro)
    r = run_measured(kestro, "telemetry", "enable")
    assert r.returncode == status
    assert r.stdout == stdout.format(file=kestro.shown(kestro.settings_file))
    assert r.stderr.startswith(stderr_head.format(file=kestro.shown(kestro.settings_file)))
    assert "Telemetry is on" not in r.stdout
    # Nothing was put in its place or beside it.
    if kestro.settings_dir.is_dir():
        assert os.listdir(kestro.settings_dir) == ["environment.yaml"]
        assert kestro.settings_file.is_dir()
    else:
        assert kestro.settings_dir.read_text() == "not a folder\n"


# -- other kestro processes and a full disk

CONCURRENT_WRITERS = [
    # args, the line each leaves in the settings file
    (["telemetry", "disable"], "telemetry: false"),
    (["update-port", "-p", "9333"], 'port: "9333"'),
    (["auto-update", "enable"], "autoupdate: true"),
    (["logger", "enable"], "log: true"),
]


def test_concurrent_setting_changes_are_all_kept(kestro):
    start = 'autoupdate: false\nlog: false\nport: "8000"\ntelemetry: true\ntoken: Bearer keep.me.please\n'
    for trial in range(10):
        kestro.write_settings(start)
        os.chmod(kestro.settings_file, 0o600)
        runs = [subprocess.Popen([kestro.binary, *args], env=kestro.env, cwd=kestro.home, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE) for args, _ in CONCURRENT_WRITERS]
        for p in runs:
            stdout, stderr = p.communicate(timeout=120)
            assert p.returncode == 0, (stdout, stderr)
        text = kestro.settings_file.read_text()
        for _, line in CONCURRENT_WRITERS:
            assert line + "\n" in text, f"trial {trial}: a change was lost:\n{text}"
        assert "token: Bearer keep.me.please\n" in text


@pytest.mark.posix_only("a lock taken with flock")
def test_settings_lock_held_by_a_stuck_process_ends_in_bounded_time(kestro):
    kestro.write_settings("token: Bearer keep.me.please\n")
    before = kestro.settings_file.read_bytes()
    # What a kestro process stopped in the middle of a change holds.
    fd = os.open(kestro.settings_dir, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        started = time.monotonic()
        r = kestro.run("telemetry", "enable", timeout=60)
        waited = time.monotonic() - started
    finally:
        os.close(fd)
    assert r.returncode == 1, out(r)
    assert err(r).startswith(f"Error: failed to set env config: lock {kestro.settings_dir}: held by another process "
                             "for more than 10 s\n"), err(r)
    assert waited >= 10
    assert kestro.settings_file.read_bytes() == before
    # Let go (as a process that ends does), and the change goes through.
    assert out(kestro.run("telemetry", "enable")) == "Telemetry is on\n"


@pytest.mark.posix_only("file-size limit (ulimit -f)")
def test_log_on_a_full_disk_keeps_whole_records_and_says_so_once(kestro):
    kestro.write_settings("log: true\n")
    body = (json.dumps({"level": "info", "message": "an earlier run"}) + "\n") * 50
    kestro.log_file.write_text(body)
    # Room for a fragment of the next record, not for the whole of it.
    r = kestro.run("version", preexec_fn=file_size_limit(len(body) + 20))
    assert r.returncode == 0
    assert kestro.log_file.read_text() == body
    # Once, and on a line of its own: the command's own output follows it.
    assert out(r) == (f"error open file write {kestro.log_file}: file too large\n"
                      "kestro CLI by Velakestro version: 1.2.5\n"), out(r)


# ==== servers that misbehave ======================================================

# How much more memory than `kestro version` a run may take while a server
# pours an enormous answer at it. A run that keeps the whole answer goes far
# past it (it took some 2.7 GiB for a 200 MiB answer).
MEMORY_MARGIN_KIB = 128 * 1024
ENORMOUS = 200 * MiB
_BASELINE = []


def assert_bounded_memory(k, r):
    if not _BASELINE:
        _BASELINE.append(run_measured(k, "version").peak_kib)
    assert r.peak_kib > 0, "no peak memory measured"
    assert r.peak_kib - _BASELINE[0] < MEMORY_MARGIN_KIB, f"peak {r.peak_kib} KiB, `version` {_BASELINE[0]} KiB"


@pytest.fixture
def signed_in(kestro):
    """A valid stored token and a log; the key set from a working fake."""
    with FakeIdentity() as idp:
        kestro.env["KESTRO_JWKS_URL"] = idp.jwks_url
        kestro.write_settings(f"token: {idp.bearer()}\nuserid: user-1\nlog: true\n")
        kestro.identity = idp
        yield kestro


def log_text(k):
    return k.log_file.read_text() if k.log_file.exists() else ""


def log_records(k):
    return [json.loads(line) for line in log_text(k).splitlines()]


def transport_error(url):
    return re.escape(f'Error: ☓ failed to list environments: Get "{url}/api/v1/environments": ')


# What the transport says, in its own words: no libcurl wording, system
# errors in lower case.
RESET = (r"(the connection broke while reading the answer: connection reset by peer|"
         r"the server closed the connection without answering)")
NOT_HTTP = r"the server's answer is not HTTP"

PLATFORM_CASES = {
    # mode -> what follows the request in the error
    "reset": RESET,
    "garbage": NOT_HTTP,
    "huge": r"answer body too large",
    "endless": r"answer body too large",
    # What libcurl keeps of an answer's head, said as what it is (once
    # "out of memory", which sent users looking at their machine).
    "long-header": r"the answer has a header line longer than 100 KiB",
    "many-headers": r"the answer's headers are longer than 300 KiB",
}


@pytest.mark.parametrize("mode", list(PLATFORM_CASES))
def test_platform_api_that_misbehaves(signed_in, mode):
    with Misbehaving(mode, size=ENORMOUS) as srv:
        signed_in.env["KESTRO_BACKEND_API_URL"] = srv.url
        r = run_measured(signed_in, "env", "ls", timeout=60)
    assert r.returncode == 1
    first = r.stderr.splitlines()[0] if r.stderr else ""
    assert re.fullmatch(transport_error(srv.url) + PLATFORM_CASES[mode], first), r.stderr
    assert "Usage:\n  kestro env ls [flags]" in r.stderr
    assert srv.requests == ["GET /api/v1/environments HTTP/1.1"]
    assert_bounded_memory(signed_in, r)
    if mode in ("huge", "endless"):
        assert srv.sent < ENORMOUS // 2, "the program read on long after it could have stopped"
    # The failure is logged where it happened (before the answer's status,
    # or while its body was read), then by the operation and the command.
    actions = [rec.get("action") for rec in log_records(signed_in) if rec.get("level") == "error"]
    where = "ReadAll" if mode in ("huge", "endless", "long-header", "many-headers") else "client.Do"
    assert actions[-3:] == [where, "GetEnvironments req", "GetEnvironments"], actions


def test_a_large_prepare_answer_goes_to_disk_not_to_memory(signed_in, tmp_path):
    # 250 MB of refactored files: the answer once stayed in memory whole,
    # and a copy of it with it (285 MB at its peak).
    size = 250 * 1000 * 1000
    answer = tmp_path / "answer.zip"
    with zipfile.ZipFile(answer, "w", zipfile.ZIP_STORED) as z:
        info = zipfile.ZipInfo("big.tf", (2024, 1, 2, 3, 4, 6))
        info.create_system = 3
        info.external_attr = 0o100644 << 16
        with z.open(info, "w", force_zip64=True) as f:
            block = b"# refactored\n" * (MiB // 13)
            left = size
            while left:
                f.write(block[:left])
                left -= min(left, len(block))
    work = tmp_path / "work"
    (work / "mod").mkdir(parents=True)
    (work / "mod" / "main.tf").write_text("# original\n")
    signed_in.env["TMPDIR"] = str(tmp_path)
    platform = FakePlatform().start()
    try:
        platform.identity = signed_in.identity
        platform.script("POST", "/rescue/tf/extract", 200, answer.read_bytes(), headers={"Content-Type": "application/zip"})
        signed_in.env["KESTRO_BACKEND_API_URL"] = platform.url
        r = run_measured(signed_in, "bprint", "prepare", "-s", "mod", "-o", "out", cwd=work, timeout=300)
    finally:
        platform.stop()
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert (work / "out" / "big.tf").stat().st_size == size
    assert_bounded_memory(signed_in, r)
    assert not list(tmp_path.glob("*_output.zip")), "the received archive is removed"


def _answer_of(target, make):
    """A list of records made by make(i), as long as it takes to pass target bytes."""
    items, size, i = [], 2, 0
    while size < target:
        item = make(i)
        items.append(item)
        size += len(json.dumps(item)) + 2
        i += 1
    return items


LARGE_ANSWERS = {
    # command -> (method, path, the answer of about 15 MiB, an answer of the same shape with nothing in it)
    "env ls": ("GET", "/environments", lambda: _answer_of(15 * MiB, lambda i: {
        "id": f"env-{i:08d}", "name": f"e{i}", "slug": f"s{i}", "is_default": False, "is_active": True,
        "created": "2024-01-01T00:00:00Z", "cloud_account": "c"}), []),
    "bprint search -q x": ("POST", "/package/search", lambda: {"packages": _answer_of(15 * MiB, lambda i: {
        "name": f"@o/p{i}", "version": "1.0.0", "url": "u", "created": "c", "verified_at": "", "downloads": i}),
        "results": 1, "total": 1}, {"packages": [], "results": 0, "total": 0}),
}


@pytest.mark.parametrize("log", [False, True], ids=["log off", "log on"])
@pytest.mark.parametrize("command", list(LARGE_ANSWERS))
def test_a_large_answer_takes_at_most_four_times_its_size(signed_in, command, log):
    # A 15 MiB answer once took over 300 MiB: decoded into a document tree
    # first, copied into another to be logged, and its table built of
    # copies. What the run takes beyond the same run with an empty answer
    # stays within four times the answer. (The sanitizers keep no freed
    # memory in quarantine here: it would count every freed block.)
    method, path, make, empty = LARGE_ANSWERS[command]
    if not log:
        signed_in.write_settings(signed_in.settings_file.read_text().replace("log: true\n", ""))
    env = {"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0:malloc_context_size=0"}
    with FakePlatform() as platform:
        signed_in.env["KESTRO_BACKEND_API_URL"] = platform.url
        platform.script(method, path, 200, empty)
        small = run_measured(signed_in, *command.split(), env=env)
        answer = make()
        size = len(json.dumps(answer))
        platform.script(method, path, 200, answer)
        large = run_measured(signed_in, *command.split(), env=env, timeout=120)
    assert (small.returncode, large.returncode) == (0, 0), large.stderr
    assert large.stdout.count("\n") > 100000
    assert small.peak_kib > 0 and large.peak_kib > 0, "no peak memory measured"
    grown = (large.peak_kib - small.peak_kib) * 1024
    assert grown <= 4 * size, f"{grown / MiB:.1f} MiB beyond the empty answer's run for {size / MiB:.1f} MiB"
    if log:
        # The record is all there, in its usual form.
        recs = [r for r in log_records(signed_in) if r.get("message", "").endswith(" backend response")]
        assert recs and len(json.dumps(recs[-1]["response"])) > 10 * MiB


@pytest.mark.parametrize("mode", ["stall", "silent"])
def test_stalled_platform_api_still_ends_on_interrupt(signed_in, mode):
    # The platform's own limit is five minutes; meanwhile an interrupt ends
    # the run at once, with the usual final record.
    with Misbehaving(mode) as srv:
        signed_in.env["KESTRO_BACKEND_API_URL"] = srv.url
        p = subprocess.Popen([signed_in.binary, "env", "ls"], env=signed_in.env, cwd=signed_in.home,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 20
            while not srv.requests and time.monotonic() < deadline:
                time.sleep(0.02)
            assert srv.requests, "the request never arrived"
            time.sleep(0.5)
            assert p.poll() is None, "a stalled answer is no failure yet"
            sent = time.monotonic()
            p.send_signal(signal.SIGINT)
            stdout, stderr = p.communicate(timeout=10)
            assert time.monotonic() - sent < 5
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    assert p.returncode == 1, stderr
    assert "<<< finishing kestro" in log_text(signed_in)


KEYSET_CASES = {
    # mode -> what the log's key set failure says
    "reset": RESET,
    "garbage": NOT_HTTP,
    "huge": r"answer body too large",
    "endless": r"answer body too large",
    "stall": r"timed out: no complete answer within 10 seconds",
}


@pytest.mark.parametrize("mode", list(KEYSET_CASES))
def test_key_set_that_misbehaves_at_the_gate(signed_in, mode):
    platform = FakePlatform().start()
    try:
        platform.script("GET", "/environments", 200, [])
        signed_in.env["KESTRO_BACKEND_API_URL"] = platform.url
        with Misbehaving(mode, size=ENORMOUS) as srv:
            signed_in.env["KESTRO_JWKS_URL"] = srv.url + "/.well-known/jwks.json"
            r = run_measured(signed_in, "env", "ls", timeout=40)
    finally:
        platform.stop()
    assert (r.returncode, r.stdout) == (1, "")
    # A key set that cannot be had is no verdict on the token: the user is
    # told what is wrong, and no sign-in is offered.
    assert re.fullmatch(re.escape(UNREACHABLE + 'Get "' + srv.url + '/.well-known/jwks.json": ')
                        + KEYSET_CASES[mode] + "\n", r.stderr), r.stderr
    assert platform.snapshot() == [], "nothing reaches the platform without a verified token"
    assert_bounded_memory(signed_in, r)
    # Bounded by the key set's own ten-second limit.
    assert r.seconds < 25
    records = [line for line in log_text(signed_in).splitlines() if "GetUserIDFromToken.Get" in line]
    assert records and re.search(re.escape(srv.url) + r'/\.well-known/jwks\.json\\": ' + KEYSET_CASES[mode],
                                 records[0]), records


@pytest.mark.parametrize("mode", ["reset", "garbage", "huge"])
def test_key_set_that_misbehaves_at_sign_in(kestro, mode):
    port = free_port()
    kestro.write_settings(f'port: "{port}"\nlog: true\n')
    kestro.env["KESTRO_HANDOFF_ROUTE_ID"] = HANDOFF_ROUTE_ID
    with FakeIdentity() as idp, Misbehaving(mode, size=ENORMOUS) as srv:
        # The fake identity only mints the token; the key set comes from srv.
        kestro.env["KESTRO_JWKS_URL"] = srv.url + "/.well-known/jwks.json"
        p = subprocess.Popen([kestro.binary, "login"], env=kestro.env, cwd=kestro.home,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            url = f"http://127.0.0.1:{port}/{HANDOFF_ROUTE_ID}/handoff/jwt"
            deadline = time.monotonic() + 20
            while True:
                req = urllib.request.Request(url, headers={"Authorization": idp.bearer()})
                try:
                    with urllib.request.urlopen(req, timeout=20) as res:
                        status, body = res.status, res.read().decode()
                    break
                except urllib.error.HTTPError as e:
                    status, body = e.code, e.read().decode()
                    break
                except (urllib.error.URLError, ConnectionError):
                    assert time.monotonic() < deadline, "the callback server never listened"
                    time.sleep(0.05)
            assert status == 500
            assert re.fullmatch(r'\{"error":"Get \\"' + re.escape(srv.url) + r'/\.well-known/jwks\.json\\": '
                                + KEYSET_CASES[mode] + r'"\}\n', body), body
            # Still waiting for a good hand-over: a cancel ends it.
            assert p.poll() is None
            # (The answer is read whole, as a page does: a cancel whose answer
            # cannot be delivered does not count.)
            with urllib.request.urlopen(urllib.request.Request(url + "/cancel", method="PUT"), timeout=10) as res:
                assert (res.status, res.read()) == (200, b'"OK"\n')
            try:
                stdout, _ = p.communicate(timeout=15)
            except subprocess.TimeoutExpired:
                raise AssertionError("login did not end after the cancel:\n" + log_text(kestro))
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    assert p.returncode == 1
    assert "You have canceled authorization!" in stdout.decode()
    assert "token" not in (yaml.safe_load(kestro.settings_file.read_text()) or {})


# The same failures as the key set's (GitHub's stall limit is too long for the suite).
GITHUB_CASES = {mode: text for mode, text in KEYSET_CASES.items() if mode != "stall"}


@pytest.mark.parametrize("mode", list(GITHUB_CASES))
def test_github_that_misbehaves_on_update(installed, mode):
    k = installed
    with Misbehaving(mode, size=ENORMOUS) as srv:
        k.env["KESTRO_GITHUB_API_URL"] = srv.url
        r = run_measured(k, "update", "--auto", timeout=90)
    assert r.returncode == 1
    assert re.fullmatch(r'error getting last version: Get "' + re.escape(srv.url)
                        + r'/repos/velakestro-dev/kestro-cli/releases": ' + GITHUB_CASES[mode] + r"\n",
                        r.stdout), r.stdout
    assert_bounded_memory(k, r)
    assert sha256_of(k.copy) == k.original_sha
    assert temporaries(k.folder, {k.copy.name}) == []


# ==== TLS ========================================================================

def openssl_rehash(folder):
    tool = shutil.which("openssl")
    if not tool:
        return False
    return subprocess.run([tool, "rehash", str(folder)], capture_output=True).returncode == 0


@pytest.fixture
def authority(tmp_path):
    return TestAuthority(tmp_path)


def tls_trust(kestro, tmp_path, authority, how):
    """Chooses what the run trusts: nothing beyond the system (default),
    the authority's file, or a hashed folder holding it."""
    for k in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        kestro.env.pop(k, None)
    if how == "file":
        kestro.env["SSL_CERT_FILE"] = str(authority.cert_path)
    elif how == "dir":
        folder = tmp_path / "trusted"
        folder.mkdir()
        shutil.copy(authority.cert_path, folder / "test-ca.pem")
        if not openssl_rehash(folder):
            pytest.skip("no openssl to hash a certificate folder")
        kestro.env["SSL_CERT_DIR"] = str(folder)


TLS_PLATFORM_CASES = [
    # trust, host in the address, names in the certificate, accepted, the refusal
    ("default", "127.0.0.1", ["127.0.0.1", "localhost"], False, "the server's TLS certificate is not trusted: unable "
                                                                "to get local issuer certificate"),
    ("file", "127.0.0.1", ["127.0.0.1", "localhost"], True, None),
    ("file", "localhost", ["localhost"], True, None),
    ("dir", "127.0.0.1", ["127.0.0.1"], True, None),
    ("file", "127.0.0.1", ["other.test"], False, "the server's TLS certificate is not valid for 127.0.0.1"),
]


@pytest.mark.parametrize("trust,host,names,accepted,refusal", TLS_PLATFORM_CASES)
def test_platform_over_tls_with_a_test_authority(signed_in, tmp_path, authority, trust, host, names, accepted,
                                                 refusal):
    tls_trust(signed_in, tmp_path, authority, trust)
    cert, key = authority.issue(tmp_path, names)
    platform = serve_tls(FakePlatform(), cert, key).start()
    try:
        platform.script("GET", "/environments", 200, [])
        url = platform.url.replace("127.0.0.1", host)
        signed_in.env["KESTRO_BACKEND_API_URL"] = url
        r = signed_in.run("env", "ls")
    finally:
        platform.stop()
    if accepted:
        assert (r.returncode, out(r), err(r)) == (0, "total 0\n\n", "")
        [req] = platform.snapshot()
        assert req.headers["Authorization"].startswith("Bearer ")
    else:
        assert r.returncode == 1
        assert err(r).startswith(f'Error: ☓ failed to list environments: Get "{url}/api/v1/environments": {refusal}'), \
            err(r)
        assert platform.snapshot() == [], "nothing was sent over a connection that was not trusted"


@pytest.mark.parametrize("trust,accepted", [("default", False), ("file", True)])
def test_key_set_over_tls_with_a_test_authority(signed_in, tmp_path, authority, trust, accepted):
    tls_trust(signed_in, tmp_path, authority, trust)
    cert, key = authority.issue(tmp_path, ["127.0.0.1"])
    idp = signed_in.identity
    keyset = serve_tls(FakeIdentity(), cert, key)
    keyset.key, keyset.keys = idp.key, [idp.jwk()]  # serves the key that signed the stored token
    keyset.start()
    platform = FakePlatform().start()
    try:
        platform.script("GET", "/environments", 200, [])
        signed_in.env["KESTRO_BACKEND_API_URL"] = platform.url
        signed_in.env["KESTRO_JWKS_URL"] = keyset.jwks_url
        r = signed_in.run("env", "ls")
    finally:
        platform.stop()
        keyset.stop()
    assert r.returncode == (0 if accepted else 1)
    if accepted:
        assert out(r) == "total 0\n\n"
    else:
        # A key set that cannot be had is no verdict on the token.
        assert out(r) == ""
        assert err(r).startswith(UNREACHABLE)
        assert platform.snapshot() == []
        assert "the server's TLS certificate is not trusted: unable to get local issuer certificate" in log_text(signed_in)


# A network attacker answers an HTTPS request with a redirect to plain HTTP,
# where it serves what it likes: a request that began over HTTPS goes nowhere
# else.

@pytest.fixture
def tls_redirect(tmp_path, authority):
    """Starts an HTTPS server that redirects everything to `target`; the
    runs trust it through the test authority."""
    cert, key = authority.issue(tmp_path, ["127.0.0.1"])
    started = []

    def start(kestro, target, status):
        tls_trust(kestro, tmp_path, authority, "file")
        srv = serve_tls(Redirecting(target, status), cert, key).start()
        started.append(srv)
        return srv

    yield start
    for srv in started:
        srv.stop()


@pytest.mark.parametrize("status", [302, 307])
def test_key_set_is_never_fetched_over_http_after_https(signed_in, tls_redirect, status):
    with FakeIdentity() as forged:
        signed_in.write_settings(f"token: {forged.bearer(sub='attacker')}\nuserid: attacker\nlog: true\n")
        signed_in.env["KESTRO_JWKS_URL"] = tls_redirect(signed_in, forged.url, status).url + "/.well-known/jwks.json"
        r = signed_in.run("whoami", input="n\n")
        assert forged.jwks_requests() == []
    # A key set that cannot be had safely is no verdict on the token: no
    # sign-in is offered, and the run fails.
    assert (r.returncode, out(r)) == (1, "")
    assert err(r).startswith(UNREACHABLE) and "refused a redirect from HTTPS to plain HTTP" in err(r), err(r)
    assert "refused a redirect from HTTPS to plain HTTP" in log_text(signed_in)


@pytest.mark.parametrize("status", [301, 303, 307, 308])
def test_platform_request_is_never_followed_to_http(signed_in, tls_redirect, status):
    with FakePlatform() as plain:
        plain.script("POST", "/environment", 200, {"slug": "dev", "name": "dev"})
        signed_in.env["KESTRO_BACKEND_API_URL"] = tls_redirect(signed_in, plain.url, status).url
        r = signed_in.run("env", "create", "--name", "dev")
        assert plain.snapshot() == [], "the request went on in clear text"
    assert r.returncode == 1
    assert "refused a redirect from HTTPS to plain HTTP" in err(r)


def test_update_never_downloads_over_http_after_https(installed, tmp_path, authority):
    k = installed
    tls_trust(k, tmp_path, authority, "file")
    cert, key = authority.issue(tmp_path, ["127.0.0.1"])
    with FakeGitHub() as plain:
        secure = serve_tls(FakeGitHub(), cert, key)
        secure.download_base = plain.url  # the asset "lives" on a plain-HTTP host
        secure.start()
        try:
            for g in (secure, plain):
                g.add_release("v" + NEW_VERSION, {ASSET: NEW_PROGRAM})
            k.env["KESTRO_GITHUB_API_URL"] = secure.url
            r = run_measured(k, "update", "--auto")
        finally:
            secure.stop()
        assert plain.download_requests() == []
    # Not updated: the run fails.
    assert r.returncode == 1
    assert re.fullmatch(rf"kestro version v{NEW_VERSION} is available\. Updating\.\. \nFailed to download asset: GET "
                        rf"{re.escape(secure.url)}/repos/velakestro-dev/kestro-cli/releases/assets/\d+: refused a "
                        rf'download location that is not HTTPS \("{re.escape(plain.url)}/download/\d+/{ASSET}"\)\n',
                        r.stdout), r.stdout
    assert sha256_of(k.copy) == k.original_sha
    assert temporaries(k.folder, {k.copy.name}) == []


# ==== the access token stays secret ================================================

def refactored_zip():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("main.tf", "# refactored\n")
    return buf.getvalue()


def files_under(*roots):
    for root in roots:
        for folder, _, names in os.walk(root):
            for n in names:
                yield Path(folder) / n


def test_the_token_is_kept_out_of_logs_outputs_and_files(kestro, tmp_path, platform, identity, webapp, mixpanel):
    github = FakeGitHub().start()
    aws = FakeAWS().start()
    try:
        github.add_release("v" + built_version(), {ASSET: b"same"})
        aws.add_key("AKIDHARDEN", "aws/secret+harden", "arn:aws:iam::111122223333:user/dev")
        port = free_port()
        kestro.write_settings(f'port: "{port}"\nlog: true\ntelemetry: true\n')
        github_token = "ghp_" + "S" * 36
        tmpdir = tmp_path / "tmp"
        tmpdir.mkdir()
        kestro.env.update({
            "KESTRO_MIXPANEL_API_URL": mixpanel.url, "KESTRO_GITHUB_API_URL": github.url,
            "KESTRO_TOKEN_GITHUB": github_token, "TMPDIR": str(tmpdir), "AWS_ENDPOINT_URL": aws.url,
            "AWS_REGION": "eu-west-1", "AWS_ACCESS_KEY_ID": "AKIDHARDEN", "AWS_SECRET_ACCESS_KEY": "aws/secret+harden",
        })
        bearer = identity.bearer(sub="user-1")
        compact = bearer.split()[1]
        webapp.authorization = bearer

        work = tmp_path / "work"
        (work / "src" / "terraform").mkdir(parents=True)
        (work / "src" / "terraform" / "main.tf").write_text('resource "null_resource" "x" {}\n')
        (work / "kestro.json").write_text(json.dumps({"name": "bp", "version": "1.0.0",
                                                      "native": {"type": "terraform", "path": "./src/terraform/"}}))
        pkg = {"name": "postgres", "version": "1.3.0", "url": "", "created": "", "verified_at": "", "downloads": 0}
        env_rec = {"id": "e-1", "name": "dev", "slug": "dev", "is_default": False, "is_active": True,
                   "created": "2026-01-02T03:04:05Z", "cloud_account": ""}
        cloud = {"id": "c1", "name": "aws", "slug": "aws-1", "is_active": True, "created": "2026-01-01",
                 "cloud_account": "111122223333", "assume_role_arn": "arn:aws:iam::999988887777:role/p"}
        platform.script("GET", "/package/versions", 200, {
            "package_info": pkg, "versions": [{"version": v, "downloads": 1, "created": "2024-01-01"}
                                              for v in ("1.2.0", "1.3.0")]})
        platform.script("POST", "/package/search", 200, {"packages": [pkg], "results": 1, "total": 1})
        platform.script("POST", "/package/status", 200, {"package": "postgres", "version": "1.3.0"})
        platform.script("POST", "/package", 200, pkg)
        platform.script("POST", "/rescue/tf/extract", 200, refactored_zip(), headers={"Content-Type": "application/zip"})
        platform.script("POST", "/environment", 200, env_rec)
        platform.script("PUT", "/environment", 200, env_rec)
        platform.script("DELETE", "/environment", 200, env_rec)
        platform.script("GET", "/environments", 200, [env_rec])
        platform.script("GET", "/clouds", 200, [cloud])
        platform.script("GET", "/setup/preflight", 200, {"cloud_provider": "aws", "arn": cloud["assume_role_arn"],
                                                          "template_url": "https://templates.example/o.yaml",
                                                          "external_id": "ext-1", "organization": "Acme"})
        platform.script("POST", "/cloud", 200, cloud)
        ScriptedTask(platform, ["completed"])

        runs = []

        def run(*args, input=None, env=None, status=0, says=""):
            r = kestro.run(*args, cwd=work, input=input, env=env, timeout=60)
            runs.append((args, r))
            assert r.returncode == status, (args, out(r), err(r))
            assert says in out(r), (args, out(r), err(r))
            return r

        run("login", env={"BROWSER": HANDOFF_BROWSER}, says="Logged in successfully\n")
        stored = yaml.safe_load(kestro.settings_file.read_text())
        assert stored["token"] == bearer
        assert_owner_only(kestro.settings_file, 0o600)
        run("whoami", says="You're identified as user-1.\n")
        run("env", "create", "--name", "dev", says="environment created successfully")
        run("env", "enable", "--slug", "dev", says="environment is enabled")
        run("env", "disable", "--slug", "dev", "--y", says="environment is disabled")
        run("env", "ls", says="total 1\n")
        run("env", "ls", "-a", says="total 1\n")
        run("clouds", "ls", says="total 1\n")
        run("bprint", "search", "-q", "pg", says="total 1\n")
        run("bprint", "view", "postgres", says="total 2\n")
        run("bprint", "status", "postgres", says="Information about `postgres`.")
        run("bprint", "add", "postgres@1.2.0", "--props", '{"size": 2}', says="added successfully")
        run("bprint", "update", "postgres", input="\n", says="Proceed with update? [Yn] ")
        run("bprint", "add-repo", "https://github.com/acme/net", says="Repository added successfully")
        run("bprint", "remove", "postgres")
        run("bprint", "publish", says="✓ bp published successfully.\n")
        run("bprint", "prepare", "-s", "src/terraform", "-o", "refactored", says="Refactored files saved to")
        run("install", "@velakestro/postgres", "-e", "dev", says="installed successfully")
        run("setup", "aws", "-y", says="✅ `Velakestro` saved successfully\n")
        run("update", says="Nothing to update\n")
        # Error answers of the platform, whose texts include the request.
        platform.script("GET", "/environments", 401, platform_error(401, "Unauthorized", "token rejected"))
        assert "StatusCode: 401, Error: Unauthorized, Message: token rejected" in err(run("env", "ls", status=1))
        platform.script("GET", "/clouds", 500, b"<html>upstream failed</html>")
        assert "☓ failed to list clouds: failed to unmarshal error response" in out(run("clouds", "ls", status=1))
        platform.script("POST", "/package/search", 500, platform_error(500, "Internal Server Error", "boom"))
        assert "StatusCode: 500" in out(run("bprint", "search", "-q", "pg", status=1))
        assert out(run("logout")) == "✓ Logged out successfully.\n"
        assert "token" not in yaml.safe_load(kestro.settings_file.read_text()) or \
            not yaml.safe_load(kestro.settings_file.read_text())["token"]
        assert_owner_only(kestro.settings_file, 0o600)

        # The platform got the token on every request, and nobody else did.
        api = platform.snapshot()
        assert api and all(r.headers.get("Authorization") == bearer for r in api)
        secrets = [compact.encode(), compact.rsplit(".", 1)[1].encode(), github_token.encode(),
                   b"aws/secret+harden"]
        for fake in (github, aws, mixpanel, identity):
            for rec in fake.snapshot():
                blob = (rec.path + repr(rec.headers)).encode() + rec.body
                assert compact.encode() not in blob, (type(fake).__name__, rec)
        assert mixpanel.events(), "telemetry was on: every command sent its event"

        # No output of any run, no log record, no file but the settings file.
        for args, r in runs:
            for secret in secrets:
                assert secret not in r.stdout and secret not in r.stderr, (args, secret[:12])
        assert kestro.log_file.exists() and kestro.log_file.stat().st_size > 0
        messages = [json.loads(line).get("message") for line in kestro.log_file.read_text().splitlines()]
        for m in ("kestro environment ls command", "kestro blueprint publish command", "kestro install command",
                  "save token and user ID to env config", "Logged out successfully"):
            assert m in messages, m
        scanned = set()
        for path in files_under(kestro.home, work, tmpdir):
            if path == kestro.settings_file:
                continue
            data = path.read_bytes()
            scanned.add(path)
            for secret in secrets:
                assert secret not in data, (str(path), secret[:12])
        assert {kestro.log_file, work / "kestro.json", work / "refactored" / "main.tf"} <= scanned, scanned
        # The published archive neither.
        upload = {p.name: p.data for p in multipart_parts(platform.last("POST", "/package"))}
        with zipfile.ZipFile(io.BytesIO(upload["package"])) as z:
            for name in z.namelist():
                assert compact.encode() not in z.read(name), name
    finally:
        github.stop()
        aws.stop()
