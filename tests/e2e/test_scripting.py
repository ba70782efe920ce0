"""What scripts and CI rely on: an exit status of 0 only for a run that did
what was asked (1 for every failure, an interruption included), waits that
end on their own, and terminal output that stays clean at any width (read
back through a terminal emulator) and free of escape sequences where the
terminal cannot take them."""

import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pexpect
import pyte
import pytest

from conftest import CLOSED, SIGTERM, WINDOWS, WINE_CONSOLE, err, free_port, out, sign_in_address, windows_program
from fakes.misbehaving import Misbehaving
from fakes.platform import platform_error
from fakes.tasks import ScriptedTask

FAKES = Path(__file__).parent / "fakes"
HANDOFF_BROWSER = str(FAKES / "handoff_browser.py")
NO_IDENTITY = "Can't determine user identity. Use `kestro login` to associate CLI with an identity.\n"
LONG_REF = "@velakestro/postgres-high-availability-cluster@1.2.3"
LONG_NAME = "a-blueprint-with-a-rather-long-name"
SPINNER = "◰◳◲◱"
BAR = "█▒"
UNREACHABLE = "☓ Can't reach the identity service to check your sign-in: "


def timed_out(seconds):
    unit = "second" if seconds == 1 else "seconds"
    return f"☓ The browser sign-in did not complete within {seconds} {unit}. Run the command again to retry.\n"


@pytest.fixture
def signed_in(kestro, platform, identity):
    kestro.write_settings(f"token: {identity.bearer()}\nuserid: user-1\nlog: true\n")
    return kestro


def spawn(kestro, args, columns, term="xterm", rows=200, env=None, cwd=None):
    """kestro on a pseudo-terminal of the given size."""
    e = dict(kestro.env, TERM=term)
    e.update(env or {})
    return pexpect.spawn(kestro.binary, list(args), env=e, cwd=str(cwd or kestro.home), timeout=60,
                         dimensions=(rows, columns))


def screen_of(data, columns, rows=200):
    """What a terminal of that size shows after the output: rows without
    their trailing blanks, and the screen itself."""
    screen = pyte.Screen(columns, rows)
    pyte.ByteStream(screen).feed(data)
    return [line.rstrip() for line in screen.display], screen


def finish(child):
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus


# ---- exit statuses ------------------------------------------------------------------

GATED = [
    ["env", "ls"], ["env", "create", "--name", "dev"], ["env", "enable", "--slug", "dev"],
    ["env", "disable", "--slug", "dev", "--y"], ["clouds", "ls"], ["install", "@velakestro/postgres"],
    ["bprint", "search", "-q", "pg"], ["bprint", "status", "postgres"], ["bprint", "publish"], ["bprint", "prepare"],
]


@pytest.mark.parametrize("token", ["signed-out", "refused"])
@pytest.mark.parametrize("args", GATED, ids=" ".join)
def test_a_command_refused_by_the_sign_in_gate_fails(kestro, platform, identity, args, token):
    if token == "refused":
        kestro.write_settings(f"token: {identity.bearer(key=identity.other_key)}\n")
    r = kestro.run(*args)
    assert (r.returncode, out(r), err(r)) == (1, NO_IDENTITY, "")
    assert platform.snapshot() == []


PLATFORM_FAILURES = [
    (["bprint", "search", "-q", "pg"], "POST", "/package/search", "Error get packages from backend: "),
    (["bprint", "status", "postgres"], "POST", "/package/status",
     "Failed to get status for `postgres`. Ended with error: "),
    (["clouds", "ls"], "GET", "/clouds", "☓ failed to list clouds: "),
    (["env", "enable", "--slug", "dev"], "PUT", "/environment", "☓ failed to enable environment: "),
    (["env", "disable", "--slug", "dev", "--y"], "DELETE", "/environment", "☓ failed to disable environment: "),
]


@pytest.mark.parametrize("args, method, path, text", PLATFORM_FAILURES, ids=[" ".join(c[0]) for c in PLATFORM_FAILURES])
def test_a_platform_failure_printed_by_the_command_fails(signed_in, platform, args, method, path, text):
    platform.script(method, path, 503, platform_error(503, "Service Unavailable", "down for maintenance"))
    r = signed_in.run(*args)
    assert r.returncode == 1
    # Texts and streams as before: the command's own line on standard
    # output (after the spinner's plain line, where there is one), no
    # report of the parser.
    assert out(r).splitlines()[-1].startswith(text) and "down for maintenance" in out(r)
    assert err(r) == ""


def test_env_create_without_a_name_fails(signed_in, platform):
    r = signed_in.run("env", "create")
    assert (r.returncode, out(r), err(r)) == (1, "Creation failed, please provide an environment name by using "
                                                 "--name\n", "")
    assert platform.snapshot() == []


def test_an_install_whose_task_fails_fails(signed_in, platform):
    ScriptedTask(platform, ["installing", "failed"])
    r = signed_in.run("install", "@velakestro/postgres")
    assert r.returncode == 1
    assert "failed to install `@velakestro/postgres`\n." in out(r)
    assert err(r) == ""


def test_a_declined_plan_fails_without_a_word(signed_in, platform):
    task = ScriptedTask(platform, ["waiting_for_input", "completed"])
    r = signed_in.run("install", "@velakestro/postgres", input="n\n")
    assert r.returncode == 1
    assert out(r).endswith("proceed installation? [Yn]\n  - Review Plan Page: "
                           "https://app.velakestro.io/plans/bp-1?view-only=true\n")
    assert (err(r), task.approvals()) == ("", [])


def final_record(kestro):
    return kestro.log_file.read_text().splitlines()[-1]


def wait_for(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("sig", [pytest.param(signal.SIGINT, marks=pytest.mark.not_under_wine(WINE_CONSOLE)),
                                 pytest.param(signal.SIGTERM, marks=pytest.mark.posix_only(SIGTERM))],
                         ids=["interrupt", "terminate"])
def test_interrupted_install_fails_and_gives_the_cursor_back(signed_in, platform, sig):
    task = ScriptedTask(platform, ["installing"])
    child = spawn(signed_in, ["install", LONG_REF], columns=40)
    child.expect_exact("◳".encode())  # animating
    seen = child.before + child.after
    assert task.status_requests()
    child.kill(sig)
    assert finish(child) == 1, (child.exitstatus, child.signalstatus)
    rows, screen = screen_of(seen + child.before, 40)
    assert not screen.cursor.hidden
    assert not any(ch in row for row in rows for ch in SPINNER), rows
    assert final_record(signed_in).endswith('"message":"<<< finishing kestro"}')


def children_of(pid):
    try:
        return [int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except FileNotFoundError:
        return []


@pytest.mark.posix_only(SIGTERM)
def test_a_set_e_script_stops_after_an_interrupted_install(signed_in, platform):
    ScriptedTask(platform, ["installing"])
    script = f'set -e\n"$KESTRO" install @velakestro/postgres\necho "carried on"\n'
    p = subprocess.Popen(["bash", "-c", script], env=dict(signed_in.env, KESTRO=signed_in.binary),
                         cwd=signed_in.home, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        assert wait_for(lambda: platform.snapshot() and children_of(p.pid)), "install never started"
        assert wait_for(lambda: any("/status" in r.path for r in platform.snapshot()))
        [kestro_pid] = children_of(p.pid)
        os.kill(kestro_pid, signal.SIGTERM)
        stdout, _ = p.communicate(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 1
    assert b"carried on" not in stdout


# ---- commands and their words ------------------------------------------------------

@pytest.mark.parametrize("args, suggestion", [(["env", "lst"], "ls"), (["bprint", "publsh"], "publish"),
                                              (["blueprint", "serch"], "search")])
def test_an_unknown_word_for_a_group_is_an_error(kestro, args, suggestion):
    r = kestro.run(*args)
    group = "kestro " + ("bprint" if args[0] == "blueprint" else args[0])
    assert (r.returncode, out(r)) == (1, "")
    assert err(r).startswith(f'Error: unknown command "{args[1]}" for "{group}"\n\n'
                             f"Did you mean this?\n\t{suggestion}\n\n")
    # Then the group's help, so the user sees what exists.
    assert f"\n  {group} [command]\n" in err(r)
    assert f"  {suggestion} " in err(r)


@pytest.mark.parametrize("group", ["env", "bprint", "clouds"])
def test_a_group_alone_still_shows_its_help(kestro, group):
    r = kestro.run(group)
    assert (r.returncode, err(r)) == (0, "")
    assert f"\n  kestro {group} [command]\n" in out(r)


@pytest.mark.parametrize("args, warning, status", [
    (["version", "extra"], 'Warning: ignoring argument "extra": kestro version takes no arguments.\n', 0),
    (["bprint", "publish", "--private", "false"],
     'Warning: ignoring argument "false": kestro bprint publish takes no arguments. '
     "To give a flag a value, write --private=false.\n", 1),
    (["bprint", "status", "pg", "more", "words"],
     'Warning: ignoring arguments "more", "words": kestro bprint status takes one argument.\n', 1),
], ids=["version", "bool-flag-value", "status"])
def test_ignored_words_are_reported(kestro, args, warning, status):
    r = kestro.run(*args)
    assert r.returncode == status
    assert err(r) == warning


def test_completion_words_are_expected(kestro):
    r = kestro.run("completion", "bash")
    assert (r.returncode, out(r), err(r)) == (0, "", "")


# ---- waits with an end ----------------------------------------------------------------

def exits_with(tmp_path, status):
    opener = tmp_path / f"opener-{status}"
    opener.write_text(f"#!/bin/sh\nexit {status}\n")
    opener.chmod(0o755)
    return opener


@pytest.mark.parametrize("how", ["BROWSER=/bin/false", pytest.param(
    "xdg-open exits 3", marks=pytest.mark.posix_only("xdg-open: Windows opens web pages through its shell"))])
def test_an_opener_that_fails_shows_the_address(kestro, webapp, tmp_path, how):
    env = {"KESTRO_SIGNIN_TIMEOUT": "2"}
    if how.startswith("BROWSER"):
        # For kestro.exe a Windows program that fails as /bin/false does.
        env["BROWSER"] = str(windows_program(tmp_path / "false.exe", "return 1;")) if WINDOWS else "/bin/false"
    else:
        # What a machine without a desktop does: xdg-open is there and fails.
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        shutil.copy(exits_with(tmp_path, 3), bin_dir / "xdg-open")
        kestro.env.pop("BROWSER")
        env["PATH"] = f"{bin_dir}:{kestro.env['PATH']}"
    kestro.write_settings('port: "0"\n')
    r = kestro.run("login", env=env)
    assert r.returncode == 1
    assert "Error open redirect url in browser " in out(r)
    assert f"Open this address in your browser to sign in: {webapp.sign_in_url}?port=0\n" in out(r)
    assert timed_out(2) in err(r)


SIGN_IN_WAITS = {
    # what starts the wait -> (arguments, input, settings)
    "login": (["login"], None, ""),
    "whoami": (["whoami"], "\n", ""),
    "whoami-expired": (["whoami"], "\n", "expired"),
    "gate": (["env", "ls"], "\n", "expired"),
}


@pytest.mark.parametrize("case", list(SIGN_IN_WAITS))
def test_the_sign_in_wait_ends_after_its_limit(kestro, identity, webapp, platform, case):
    args, answer, token = SIGN_IN_WAITS[case]
    port = free_port()
    kestro.write_settings(f'port: "{port}"\n' + (f"token: {identity.bearer(exp=-1)}\n" if token else ""))
    started = time.monotonic()
    # The page opens, but nobody signs in there.
    r = kestro.run(*args, input=answer, env={"KESTRO_SIGNIN_TIMEOUT": "2"}, timeout=60)
    took = time.monotonic() - started
    assert r.returncode == 1
    assert err(r) == sign_in_address(f"{webapp.sign_in_url}?port={port}") + timed_out(2)
    assert 2 <= took < 20
    assert platform.snapshot() == []


def test_a_terminal_is_told_how_to_stop_the_wait(kestro, identity, webapp):
    kestro.write_settings(f'port: "{free_port()}"\n')
    child = spawn(kestro, ["login"], columns=120, env={"KESTRO_SIGNIN_TIMEOUT": "3"})
    child.expect_exact("Waiting for the sign-in in your browser (at most 3 seconds); press Ctrl+C to cancel.")
    assert finish(child) == 1
    assert "did not complete within 3 seconds" in child.before.decode()


def test_the_release_check_before_login_gives_up_quickly(kestro, identity, webapp):
    kestro.write_settings(f'port: "{free_port()}"\n')
    webapp.authorization = identity.bearer(sub="user-9")
    with Misbehaving("silent") as github:
        started = time.monotonic()
        r = kestro.run("login", env={"KESTRO_GITHUB_API_URL": github.url, "BROWSER": HANDOFF_BROWSER}, timeout=40)
        took = time.monotonic() - started
        assert github.requests, "the release check never asked"
    assert r.returncode == 0, err(r)
    assert out(r).startswith("error get last version: ")
    assert out(r).endswith("Logged in successfully\n")
    assert took < 20


@pytest.mark.parametrize("args, answer", [(["whoami"], "y\n"), (["env", "ls"], "y\n"), (["bprint", "view", "pg"], None),
                                          (["bprint", "add", "pg"], None)], ids=["whoami", "gate", "view", "add"])
def test_an_unreachable_key_set_is_no_expired_token(kestro, identity, webapp, platform, args, answer, tmp_path):
    kestro.write_settings(f"token: {identity.bearer()}\nuserid: user-1\n")
    kestro.env["KESTRO_JWKS_URL"] = CLOSED + "/.well-known/jwks.json"
    r = kestro.run(*args, input=answer, cwd=tmp_path)
    assert r.returncode == 1
    assert out(r) == ""
    assert err(r).startswith(UNREACHABLE + 'Get "' + CLOSED + '/.well-known/jwks.json": ')
    assert err(r).count("\n") == 1
    assert webapp.sign_in_requests() == [] and platform.snapshot() == []


def test_a_key_set_service_that_is_down_is_no_expired_token(kestro, identity, webapp):
    kestro.write_settings(f"token: {identity.bearer()}\nuserid: user-1\n")
    identity.status = 503
    identity.body = b"<html>maintenance</html>"
    r = kestro.run("whoami", input="y\n")
    assert (r.returncode, out(r)) == (1, "")
    assert err(r).startswith(UNREACHABLE) and "status 503" in err(r)


# ---- terminals ------------------------------------------------------------------------

def wrapped(line, columns):
    """The rows a terminal of that width shows a line of one-cell characters on."""
    return [line[i:i + columns].rstrip() for i in range(0, len(line), columns)]


def no_animation_left(rows):
    return not any(ch in row for row in rows for ch in SPINNER + BAR)


@pytest.mark.not_under_wine(WINE_CONSOLE)
@pytest.mark.parametrize("columns", [40, 30])
def test_the_install_spinner_leaves_no_stale_row_on_a_narrow_terminal(signed_in, platform, columns):
    ScriptedTask(platform, ["pending", ("processing", {"total": 3, "states": {"planned": 2, "planning": 1}}),
                            "installing", "completed"])
    child = spawn(signed_in, ["install", LONG_REF], columns=columns)
    assert finish(child) == 0
    rows, screen = screen_of(child.before, columns)
    assert no_animation_left(rows), rows
    shown = [row for row in rows if row]
    # Only the outcome stays, wrapped by the terminal as any text is.
    assert "".join(shown).startswith(f"`{LONG_REF}` installed successfully.")
    assert shown == (wrapped(f"`{LONG_REF}` installed successfully.", columns) +
                     wrapped("  - https://app.velakestro.io/graph?artifact=art-1&blueprint=bp-1&environment=",
                             columns))
    assert not screen.cursor.hidden


@pytest.mark.not_under_wine(WINE_CONSOLE)
def test_frames_are_cut_to_the_width(signed_in, platform):
    ScriptedTask(platform, ["installing", "installing", "completed"])
    child = spawn(signed_in, ["install", LONG_REF], columns=30)
    child.expect_exact("◲".encode())
    seen = child.before + child.after
    child.expect_exact("…".encode())
    # Mid-run, the frame is one row of at most 29 cells, ending in "…".
    rows, _ = screen_of(seen + child.before + child.after, 30)
    frames = [row for row in rows if any(ch in row for ch in SPINNER)]
    assert frames and all(len(row) <= 29 and row.endswith("…") for row in frames), frames
    assert finish(child) == 0


@pytest.mark.not_under_wine(WINE_CONSOLE)
def test_the_publish_bar_leaves_no_stale_row_at_30_columns(signed_in, platform, tmp_path):
    project = long_named_project(tmp_path, platform, 2.5)  # three frames of the bar
    child = spawn(signed_in, ["bprint", "publish"], columns=30, cwd=project)
    assert finish(child) == 0
    rows, screen = screen_of(child.before, 30)
    assert no_animation_left(rows), rows
    assert [row for row in rows if row] == wrapped(f"✓ {LONG_NAME} published successfully.", 30)
    assert not screen.cursor.hidden


TMUX = shutil.which("tmux")


def long_named_project(tmp_path, platform, seconds):
    """A project to publish, and a platform that takes its time to accept it."""
    project = tmp_path / "project"
    (project / "src" / "terraform").mkdir(parents=True)
    (project / "kestro.json").write_text(
        '{"name": "%s", "version": "1.0.0", "description": "d", '
        '"native": {"type": "terraform", "path": "./src/terraform/"}}' % LONG_NAME)
    (project / "src" / "terraform" / "main.tf").write_text("")

    def slow(req):
        time.sleep(seconds)
        return 200, {"name": LONG_NAME, "version": "1.0.0"}

    platform.script("POST", "/package", handler=slow)
    return project


@pytest.mark.not_under_wine(WINE_CONSOLE)
@pytest.mark.skipif(not TMUX, reason="needs tmux")
def test_a_window_narrowed_mid_run_shows_no_stale_row(signed_in, platform, tmp_path):
    """tmux rewraps what is on screen when its window narrows, as most
    terminals do; the bar must erase what its frame has become. (tmux keeps
    the cursor's row and moves the top of a rewrapped line into its
    scrollback, out of any program's reach: only the screen is checked.)
    Each resize comes right after a frame, while nothing is on its way to
    the screen."""
    project = long_named_project(tmp_path, platform, 6)
    sock = str(tmp_path / "tmux.sock")
    script = tmp_path / "run.sh"
    exports = "".join(f"export {k}='{v}'\n" for k, v in signed_in.env.items() if k != "TERM")
    script.write_text(f"{exports}cd '{project}'\n'{signed_in.binary}' bprint publish\n"
                      "echo \"status=$?\"\nsleep 60\n")

    def tmux(*args):
        return subprocess.run([TMUX, "-u", "-S", sock, "-f", "/dev/null", *args], capture_output=True, timeout=20,
                              env={"PATH": os.environ["PATH"], "TERM": "xterm", "LANG": "C.UTF-8"})

    def screen():
        return [row for row in tmux("capture-pane", "-p", "-t", "demo").stdout.decode().splitlines() if row.strip()]

    def next_frame():
        before = screen()
        assert wait_for(lambda: screen() != before and "█" in "".join(screen()), timeout=10), before

    assert tmux("new-session", "-d", "-s", "demo", "-x", "100", "-y", "40", f"bash {script}").returncode == 0
    try:
        assert wait_for(lambda: "Publishing" in "".join(screen())), screen()
        for width in (30, 22):
            next_frame()
            tmux("resize-window", "-t", "demo", "-x", str(width), "-y", "40")
            next_frame()
            # One row of the bar, cut to the new width; nothing of the
            # frames before it.
            [row] = screen()
            assert len(row) <= width - 1 and row.endswith("…"), row
        assert wait_for(lambda: "status=" in "".join(screen()), timeout=60), screen()
        rows = screen()
    finally:
        tmux("kill-server")
    assert no_animation_left(rows), rows
    assert "".join(rows) == f"✓ {LONG_NAME} published successfully.status=0"


@pytest.mark.not_under_wine(WINE_CONSOLE)
def test_a_dumb_terminal_gets_no_escape_sequences(signed_in, platform):
    ScriptedTask(platform, ["pending", "installing", "completed"])
    child = spawn(signed_in, ["install", LONG_REF], columns=40, term="dumb")
    assert finish(child) == 0
    text = child.before.decode()
    assert "\x1b" not in text
    assert f"Validating `{LONG_REF}` installation...\r\n" in text
    assert f"`{LONG_REF}` installed successfully.\r\n" in text


@pytest.mark.not_under_wine(WINE_CONSOLE)
def test_ctrl_c_at_a_question_leaves_the_prompt_on_a_new_line(kestro):
    child = spawn(kestro, ["whoami"], columns=80)
    child.expect_exact("Nobody's signed in. Do you want to? [Yn] ")
    seen = child.before + child.after
    child.sendintr()
    assert finish(child) == 1
    rows, screen = screen_of(seen + child.before, 80)
    assert rows[0].startswith("Nobody's signed in. Do you want to? [Yn]")
    assert screen.cursor.x == 0 and screen.cursor.y == 1, (screen.cursor.x, screen.cursor.y, rows[:3])


@pytest.mark.parametrize("term", [pytest.param("xterm", marks=pytest.mark.not_under_wine(WINE_CONSOLE)), "dumb"])
def test_a_failed_refactoring_leaves_its_line_ended(signed_in, platform, tmp_path, term):
    project = tmp_path / "tf"
    project.mkdir()
    (project / "main.tf").write_text("# mine\n")
    platform.script("POST", "/rescue/tf/extract", 500, platform_error(500, "Internal Server Error", "no refactoring"))
    child = spawn(signed_in, ["bprint", "prepare", "-o", "out"], columns=30, term=term, cwd=project)
    assert finish(child) == 1
    rows, _ = screen_of(child.before, 30)
    # The report starts a row of its own, whatever stood before it.
    assert any(row.startswith("Error: failed to post rescue") for row in rows), rows
    assert no_animation_left(rows), rows
