"""`kestro update` against a fake GitHub: every run updates a copy of the
built program in a folder of its own, never the build output itself."""

import hashlib
import json
import os
import re
import signal
import socket
import stat
import subprocess
import time
from platform import machine

import pytest

from conftest import (SIGTERM, WINDOWS, built_version, err, free_port, no_answer_flag, out, program_copy,
                      release_program)
from fakes.github import Asset

# The asset of the machine's own kind, the one the program under test was built to fetch.
ASSET = "kestro.exe" if WINDOWS else {"x86_64": "kestro-linux-amd64", "aarch64": "kestro-linux-arm64"}[machine()]
OTHER_ASSETS = ["kestro-linux-amd64", "kestro-linux-arm64", "kestro.exe", "kestro-darwin-amd64",
                "kestro-darwin-arm64"]
OTHER_ASSETS.remove(ASSET)
# Another system's program in the same release.
OTHER_KIND = {"kestro-linux-amd64": b"\x7fELF linux"} if WINDOWS else {"kestro.exe": b"MZ windows"}
TOKEN = "ghp_" + "T" * 36
NEW_VERSION = "97.0.0"
# The "new release": a tiny program of this machine's format that answers
# --version like kestro does.
NEW_PROGRAM = release_program(NEW_VERSION)
# What a web server answers where a program was expected.
WEB_PAGE = b"<!doctype html><html><head><title>Not here</title></head><body>Moved.</body></html>\n" * 40


def other_processor(program):
    """The same program marked as built for another processor (ELF e_machine)."""
    machine = int.from_bytes(program[18:20], "little")
    other = 183 if machine != 183 else 62  # aarch64, or x86-64 on an aarch64 machine
    return program[:18] + other.to_bytes(2, "little") + program[20:]


CURRENT = "v" + built_version()
NEWER = "v" + NEW_VERSION


@pytest.fixture
def program(tmp_path, github):
    """A copy of the built program in a folder of its own, talking to the fake."""
    k = program_copy(tmp_path, github)
    k.env["KESTRO_TOKEN_GITHUB"] = TOKEN
    k.original = k.copy.read_bytes()
    return k


def log_records(k):
    """The log's records by message (the last of each)."""
    return {rec["message"]: rec for rec in map(json.loads, k.log_file.read_text().splitlines())}


def assert_untouched(k):
    """The copy is byte for byte what it was, still runs, and no download is left beside it."""
    assert k.copy.read_bytes() == k.original
    assert sorted(p.name for p in k.folder.iterdir()) == [k.copy.name]
    r = k.run("--version", argv0="kestro")
    assert r.returncode == 0
    assert out(r) == f"kestro CLI by Velakestro version: {CURRENT[1:]}\n"


def moved_aside(name):
    """The running kestro.exe that an update moved aside, Windows refusing to
    replace a running program; the next run of kestro removes it."""
    return WINDOWS and re.fullmatch(r"kestro\.exe\.old-[0-9a-f]{16}", name) is not None


def assert_updated(k):
    assert k.copy.read_bytes() == NEW_PROGRAM
    if not WINDOWS:  # Windows has no mode bits
        assert stat.S_IMODE(os.stat(k.copy).st_mode) == 0o755
    assert sorted(p.name for p in k.folder.iterdir() if not moved_aside(p.name)) == [k.copy.name]
    r = subprocess.run([k.binary], capture_output=True, env=k.env)
    assert r.stdout.decode() == f"kestro CLI by Velakestro version: {NEW_VERSION}\n"


def assert_token_only_to_api(github):
    api = github.api_requests()
    assert api and all(r.headers.get("Authorization") == "Bearer " + TOKEN for r in api)
    downloads = github.download_requests()
    assert downloads and all("Authorization" not in r.headers for r in downloads)


def test_nothing_to_update(program, github):
    # Tags that do not name a release never count, however high they look.
    github.add_release("latest", {ASSET: NEW_PROGRAM})
    github.add_release("v99.0.0-rc1", {ASSET: NEW_PROGRAM})
    github.add_release(CURRENT, {ASSET: NEW_PROGRAM})
    program.write_settings("log: true\n")
    r = program.run("update")
    assert r.returncode == 0
    assert out(r) == "Nothing to update\n"
    assert github.download_requests() == []
    assert_untouched(program)
    log = log_records(program)
    assert {"message": "kestro update command", "args": [], "auto": False}.items() <= log["kestro update command"].items()
    assert log["no updates available"]["version"] == CURRENT[1:]


@pytest.mark.parametrize("answer", ["\n", "n\n", "yes\n", "N\n", "", None])
def test_offer_declined(program, github, answer):
    github.add_release(NEWER, {ASSET: NEW_PROGRAM})
    r = program.run("update", input=answer)
    # The question shows what Enter does: keep the installed version. Not
    # updated, so the run fails.
    assert r.returncode == 1
    assert out(r) == f"kestro version {NEWER} is available. Do you want update? [yN] "
    # No answer at all (a pipe that ends, or no input) says how to update
    # without one.
    assert err(r) == ("" if answer else no_answer_flag("--auto"))
    assert len(github.list_requests()) == 1
    assert github.download_requests() == []
    assert_untouched(program)


@pytest.mark.parametrize("answer", ["y\n", "Y\n", "  y \n"])
def test_offer_accepted(program, github, answer):
    github.add_release("v1.0.0", {ASSET: b"old"})
    github.add_release(NEWER, {ASSET: NEW_PROGRAM, **OTHER_KIND}, checksums=True)
    program.write_settings("log: true\n")
    r = program.run("update", input=answer)
    assert r.returncode == 0
    assert out(r) == (f"kestro version {NEWER} is available. Do you want update? [yN] Updating.. \n"
                      f"You updated to version {NEWER}\n")
    assert_updated(program)
    # The update looks the newest release up again before installing it.
    assert len(github.list_requests()) == 2
    # Only this platform's program and the checksum list are fetched.
    fetched = sorted(r.path.rsplit("/", 1)[1] for r in github.download_requests())
    assert fetched == sorted([ASSET, "checksums.txt"])
    assert_token_only_to_api(github)
    assert log_records(program)["updated"]["version"] == NEWER


@pytest.mark.parametrize("flag", ["--auto", "-a"])
def test_auto(program, github, flag):
    github.add_release(NEWER, {ASSET: NEW_PROGRAM})
    program.write_settings("log: true\n")
    r = program.run("update", flag)
    assert r.returncode == 0
    assert out(r) == f"kestro version {NEWER} is available. Updating.. \nYou updated to version {NEWER}\n"
    assert_updated(program)
    assert_token_only_to_api(github)
    log = log_records(program)
    assert log["kestro update command"]["auto"] is True
    assert log["auto update"]["version"] == NEWER


def test_release_asset_setting_names_the_asset_to_fetch(program, github):
    # KESTRO_RELEASE_ASSET wins over the kind the program was built for: a release without the
    # named asset says so by that name, and the release's asset of this kind is left alone.
    github.add_release(NEWER, {ASSET: b"#!/bin/sh\nexit 3\n", "kestro-custom": NEW_PROGRAM}, checksums=True)
    r = program.run("update", "--auto", env={"KESTRO_RELEASE_ASSET": "kestro-other"})
    assert out(r) == f"kestro version {NEWER} is available. Updating.. \nCould not find asset kestro-other in release {NEWER}\n"
    assert github.download_requests() == []
    assert_untouched(program)

    r = program.run("update", "--auto", env={"KESTRO_RELEASE_ASSET": "kestro-custom"})
    assert out(r) == f"kestro version {NEWER} is available. Updating.. \nYou updated to version {NEWER}\n"
    assert_updated(program)
    fetched = sorted(r.path.rsplit("/", 1)[1] for r in github.download_requests())
    assert fetched == ["checksums.txt", "kestro-custom"]


def test_invoked_as_dot_slash_updates_own_file_only(program, github, tmp_path):
    # However the program was started, the file replaced is its own, and
    # nothing is written into the working folder.
    work = tmp_path / "work"
    work.mkdir()
    github.add_release(NEWER, {ASSET: NEW_PROGRAM})
    r = program.run("update", "--auto", argv0="./kestro", cwd=work)
    assert out(r).endswith(f"You updated to version {NEWER}\n")
    assert list(work.iterdir()) == []
    assert_updated(program)


def test_no_token_no_authorization(program, github):
    del program.env["KESTRO_TOKEN_GITHUB"]
    github.add_release(NEWER, {ASSET: NEW_PROGRAM})
    r = program.run("update", "--auto")
    assert out(r).endswith(f"You updated to version {NEWER}\n")
    assert all("Authorization" not in r.headers for r in github.snapshot())


def test_no_matching_tag(program, github):
    for tag in ("latest", "v2.0.0-rc1", "1.2.3", "v1.2"):
        github.add_release(tag, {ASSET: NEW_PROGRAM})
    r = program.run("update", "--auto")
    assert r.returncode == 1
    assert out(r) == "error getting last version: no release versions found\n"
    assert_untouched(program)


def test_release_list_fails(program, github):
    github.list_status = 500
    r = program.run("update")
    assert r.returncode == 1
    assert out(r) == (f"error getting last version: GET {github.url}/repos/velakestro-dev/kestro-cli/releases: "
                      "500 Internal Server Error Server Error\n")
    assert_untouched(program)


def _setup_no_asset(g):
    # Every other platform's and architecture's program, and this one's name in other letter case.
    g.add_release(NEWER, {**{name: NEW_PROGRAM for name in OTHER_ASSETS}, ASSET.upper(): NEW_PROGRAM})


def _setup_download_fails(g):
    g.add_release(NEWER, {ASSET: Asset(NEW_PROGRAM, "fail")})


def _setup_cut_off(g):
    g.add_release(NEWER, {ASSET: Asset(NEW_PROGRAM * 50, "cut")})


def _setup_wrong_checksum(g):
    g.add_release(NEWER, {ASSET: NEW_PROGRAM}, checksums="wrong")


def _setup_checksum_missing(g):
    g.add_release(NEWER, {ASSET: NEW_PROGRAM}, checksums="missing")


def _setup_release_gone(g):
    g.add_release(NEWER, {ASSET: NEW_PROGRAM})
    g.tag_status[NEWER] = 404


def _setup_asset_refused(g):
    g.add_release(NEWER, {ASSET: NEW_PROGRAM})
    g.asset_api_status = 401


def _setup_empty_download(g):
    g.add_release(NEWER, {ASSET: b""})


def _setup_web_page(g):
    # No checksum list: only the listed size and the format stand guard.
    g.add_release(NEWER, {ASSET: WEB_PAGE})


def _setup_cut_off_unsized(g):
    g.add_release(NEWER, {ASSET: Asset(NEW_PROGRAM, "cut-unsized")})


def _setup_longer_than_listed(g):
    g.add_release(NEWER, {ASSET: Asset(NEW_PROGRAM + b"\0" * 4096, size=len(NEW_PROGRAM))})


def _setup_size_not_listed(g):
    # With a checksum list, which is not worth fetching either.
    g.add_release(NEWER, {ASSET: Asset(NEW_PROGRAM, size=None)}, checksums=True)


def _setup_other_processor(g):
    g.add_release(NEWER, {ASSET: other_processor(NEW_PROGRAM)}, checksums=True)


FAILURES = {
    "no asset": (_setup_no_asset, lambda g: f"Could not find asset {ASSET} in release {NEWER}\n"),
    "error status": (_setup_download_fails,
                     lambda g: rf"Failed to download asset: GET {g.url}/download/\d+/{ASSET}: 500 Internal Server Error\n"),
    "cut off": (_setup_cut_off,
                lambda g: rf'Failed to download asset: Get "{g.url}/download/\d+/{ASSET}": the connection closed '
                          rf"after \d+ of {len(NEW_PROGRAM) * 100} bytes of the answer\n"),
    "cut off without length": (_setup_cut_off_unsized,
                               lambda g: rf"Failed to download asset: GET {g.url}/download/\d+/{ASSET}: received "
                                         rf"{len(NEW_PROGRAM) // 2} bytes, release {NEWER} lists {len(NEW_PROGRAM)} "
                                         rf"for {ASSET}\n"),
    "longer than listed": (_setup_longer_than_listed,
                           lambda g: rf"Failed to download asset: GET {g.url}/download/\d+/{ASSET}: the download is "
                                     rf"longer than the {len(NEW_PROGRAM)} bytes that release {NEWER} lists\n"),
    "size not listed": (_setup_size_not_listed,
                        lambda g: rf"Failed to download asset: release {NEWER} does not list the size of {ASSET}\n"),
    "web page": (_setup_web_page,
                 lambda g: rf"Failed to download asset: {ASSET} of release {NEWER} is not a program for this "
                           rf"system\n"),
    "another processor's program": (_setup_other_processor,
                                    lambda g: rf"Failed to download asset: {ASSET} of release {NEWER} is not a "
                                              rf"program for this system\n"),
    "checksum mismatch": (_setup_wrong_checksum,
                          lambda g: rf"Failed to download asset: checksum mismatch for {ASSET}: expected "
                                    rf"{hashlib.sha256(NEW_PROGRAM + b'tampered').hexdigest()}, "
                                    rf"got {hashlib.sha256(NEW_PROGRAM).hexdigest()}\n"),
    "checksum not listed": (_setup_checksum_missing,
                            lambda g: rf"Failed to download asset: checksums.txt of release {NEWER} lists no "
                                      rf"checksum for {ASSET}\n"),
    "release gone": (_setup_release_gone,
                     lambda g: rf"Failed to get release: GET {g.url}/repos/velakestro-dev/kestro-cli/releases/tags/"
                               rf"{NEWER}: 404 Not Found Not Found\n"),
    "asset refused": (_setup_asset_refused,
                      lambda g: rf"Failed to download asset: GET {g.url}/repos/velakestro-dev/kestro-cli/releases/"
                                rf"assets/\d+: 401 Unauthorized Bad credentials\n"),
    "empty download": (_setup_empty_download,
                       lambda g: rf"Failed to download asset: GET {g.url}/download/\d+/{ASSET}: the download is "
                                 rf"empty\n"),
}


@pytest.mark.parametrize("case", [
    pytest.param(case, marks=pytest.mark.posix_only("processor of a PE program not checked"))
    if case == "another processor's program" else case for case in FAILURES])
def test_failed_update_leaves_program_untouched(program, github, case):
    setup, message = FAILURES[case]
    setup(github)
    r = program.run("update", "--auto")
    assert r.returncode == 1
    text = out(r)
    head = f"kestro version {NEWER} is available. Updating.. \n"
    assert text.startswith(head)
    want = message(github)
    if case == "no asset":
        assert text[len(head):] == want
    else:
        assert re.fullmatch(want, text[len(head):]), text
    if case in ("no asset", "size not listed"):
        # Nothing to check a download against: nothing is fetched.
        assert github.download_requests() == []
    assert_untouched(program)


@pytest.mark.posix_only("read-only folders")
@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into read-only folders")
def test_folder_not_writable(program, github):
    github.add_release(NEWER, {ASSET: NEW_PROGRAM})
    os.chmod(program.folder, 0o555)
    try:
        r = program.run("update", "--auto")
        assert r.returncode == 1
        assert re.search(r"Failed to create file: open .*: permission denied\n$", out(r)), out(r)
    finally:
        os.chmod(program.folder, 0o755)
    assert_untouched(program)


@pytest.mark.parametrize("sig", [pytest.param(signal.SIGINT, id="int"),
                                 pytest.param(signal.SIGTERM, id="term", marks=pytest.mark.posix_only(SIGTERM)),
                                 # a closed terminal: its default once ended the run without the clean-ups
                                 pytest.param(signal.SIGHUP, id="hup", marks=pytest.mark.posix_only(SIGTERM))])
def test_interrupt_mid_download_removes_partial_file(program, github, sig):
    github.add_release(NEWER, {ASSET: Asset(NEW_PROGRAM * 1000, "stall")})
    env = dict(program.env)
    p = subprocess.Popen([program.binary, "update", "--auto"], env=env, cwd=program.home,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # On Windows the update's lock is a file of its own beside the program
        # ("<program>.lock"), there while the update runs and gone after it.
        lock = program.copy.name + ".lock"
        deadline = time.monotonic() + 15
        partial = []
        while time.monotonic() < deadline and not partial:
            partial = [x.name for x in program.folder.iterdir() if x.name not in (program.copy.name, lock)]
            time.sleep(0.02)
        assert len(partial) == 1 and partial[0].startswith(".kestro."), partial
        p.send_signal(sig)
        stdout, _ = p.communicate(timeout=15)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        github.release_stalled()
    assert p.returncode == 1
    assert "You updated" not in stdout.decode()
    assert_untouched(program)


def _start_update(k):
    return subprocess.Popen([k.binary, "update", "--auto"], env=k.env, cwd=k.home, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def _wait_for_download(k, count=1, timeout=20):
    """Waits until `count` downloads are being written beside the program."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        partial = [x for x in k.folder.iterdir() if x.name.startswith(f".{k.copy.name}.update-")]
        if len(partial) >= count:
            return partial
        time.sleep(0.02)
    raise AssertionError("no download began")


def _finish(p, timeout=30):
    try:
        stdout, stderr = p.communicate(timeout=timeout)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return p.returncode, stdout.decode(), stderr.decode()


REPLACED = (r"Failed to get path: {path} is not the program that runs any more: it was replaced or removed after "
            r"this kestro started; run the update again\n")


def test_program_replaced_during_the_download_is_not_overwritten(program, github):
    # Something else (a package manager, another copy) put a program in
    # place of the running one while the download was under way. It once
    # went on and installed the download as "kestro (deleted)" beside it,
    # reporting success.
    github.add_release(NEWER, {ASSET: Asset(NEW_PROGRAM, "hold")}, checksums=True)
    p = _start_update(program)
    try:
        _wait_for_download(program)
        other = program.folder / "other"
        other.write_bytes(program.original + b"\0")
        os.chmod(other, 0o755)
        os.replace(other, program.copy)
    finally:
        github.release_stalled()
    code, stdout, _ = _finish(p)
    assert code == 1
    tail = stdout.split("Updating.. \n", 1)[1]
    assert re.fullmatch(REPLACED.format(path=re.escape(program.shown(program.copy))), tail), stdout
    # What was put there stays, and nothing is left beside it.
    assert program.copy.read_bytes() == program.original + b"\0"
    assert sorted(x.name for x in program.folder.iterdir()) == [program.copy.name]


def test_two_updates_at_once_take_turns(program, github):
    # Both run the same old program: the second waits for the first, then
    # finds the program it runs replaced and leaves the new one alone. Two at
    # once once downloaded side by side and both wrote the program's file.
    github.add_release(NEWER, {ASSET: Asset(NEW_PROGRAM, "hold")}, checksums=True)
    first = _start_update(program)
    second = None
    try:
        _wait_for_download(program)
        second = _start_update(program)
        waiting = f"Waiting for another update of {program.shown(program.copy)} to finish\n"
        line = ""
        deadline = time.monotonic() + 20
        while waiting not in line and time.monotonic() < deadline and second.poll() is None:
            line += second.stdout.readline().decode()
        assert waiting in line, line
        # Only the first one downloads meanwhile.
        assert len(_wait_for_download(program)) == 1
    finally:
        github.release_stalled()
    code, stdout, _ = _finish(first)
    assert (code, stdout.split("Updating.. \n", 1)[1]) == (0, f"You updated to version {NEWER}\n")
    code, stdout, _ = _finish(second)
    assert code == 1
    assert re.fullmatch(REPLACED.format(path=re.escape(program.shown(program.copy))), stdout), stdout
    assert_updated(program)
    assert len([r for r in github.download_requests() if r.path.endswith("/" + ASSET)]) == 1


def test_a_dripping_download_is_abandoned_at_its_time_limit(program, github):
    # 2.5 bytes a second keeps a "nothing for 60 s" rule quiet for hours; the
    # download as a whole may take 30 s and a second for every 32 KiB listed.
    github.add_release(NEWER, {ASSET: Asset(NEW_PROGRAM, "drip")})
    limit = 30 + -(-len(NEW_PROGRAM) // (32 << 10))
    start = time.monotonic()
    r = program.run("update", "--auto", timeout=limit + 30)
    took = time.monotonic() - start
    github.release_stalled()
    assert r.returncode == 1
    assert re.fullmatch(rf'Failed to download asset: Get "{re.escape(github.url)}/download/\d+/{ASSET}": timed out: '
                        rf"no complete answer within {limit} seconds\n", out(r).split("Updating.. \n", 1)[1]), out(r)
    assert limit - 1 < took < limit + 15
    assert_untouched(program)


# -- the release check of `login` -------------------------------------------

def _login_until_waiting(k, autoupdate):
    """Runs `login` until it waits for the sign-in (its callback server listens,
    so the release check is over), then interrupts it; returns its output."""
    port = free_port()
    k.write_settings(f'port: "{port}"\nautoupdate: {"true" if autoupdate else "false"}\n')
    p = subprocess.Popen([k.binary, "login"], env=k.env, cwd=k.home, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 20
        listening = False
        while time.monotonic() < deadline and p.poll() is None and not listening:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                listening = True
            except OSError:
                time.sleep(0.05)
        assert listening, "login never started the sign-in"
        p.send_signal(signal.SIGINT)
        stdout, _ = p.communicate(timeout=15)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return stdout.decode()


def test_login_announces_newer_release_without_installing(program, github):
    github.add_release(NEWER, {ASSET: NEW_PROGRAM})
    text = _login_until_waiting(program, autoupdate=False)
    assert text == f"There is new version of kestro: {NEWER}\n"
    assert github.download_requests() == []
    assert_untouched(program)


def test_login_installs_newer_release_when_auto_update_is_on(program, github):
    github.add_release(NEWER, {ASSET: NEW_PROGRAM}, checksums=True)
    text = _login_until_waiting(program, autoupdate=True)
    assert text == f"There is new version of kestro: {NEWER}\nYou updated to version {NEWER}\n"
    assert_updated(program)
    assert_token_only_to_api(github)


def test_login_waits_for_the_release_service_no_longer_than_the_check_allows(program, github):
    # The check before a sign-in may take 5 s, and so may each request of
    # the automatic update it starts; a release service that stops answering
    # once held the sign-in up for a minute a request.
    github.add_release(NEWER, {ASSET: NEW_PROGRAM})
    github.hang_tags.add(NEWER)
    start = time.monotonic()
    try:
        text = _login_until_waiting(program, autoupdate=True)
    finally:
        github.release_stalled()
    assert time.monotonic() - start < 15
    assert text == (f"There is new version of kestro: {NEWER}\nFailed to get release: Get "
                    f'"{github.url}/repos/velakestro-dev/kestro-cli/releases/tags/{NEWER}": timed out: no complete '
                    "answer within 5 seconds\n")
    assert_untouched(program)


def test_login_says_nothing_when_current(program, github):
    github.add_release(CURRENT, {ASSET: NEW_PROGRAM})
    github.add_release("v99.0.0-beta", {ASSET: NEW_PROGRAM})
    text = _login_until_waiting(program, autoupdate=True)
    assert text == ""
    assert github.download_requests() == []
    assert_untouched(program)
