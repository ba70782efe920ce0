"""`kestro install`: the install request, following the platform's task
through its statuses, the approval question, the final texts and links, the
polling interval, failures, and the spinner on a real terminal."""

import json
import os
import signal
import time

import pexpect
import pytest

from conftest import NO_SUCH_FILE, WINE_CONSOLE, err, no_answer_flag, out
from fakes.identity import FakeIdentity
from fakes.tasks import WAITING, Fail, ScriptedTask

REF = "@velakestro/postgres"
WEB = "http://web.test"
SIGN_IN_ORIGIN = "http://signin.test:8443"


def success_text(env="", web=WEB, ref=REF):
    return (f"`{ref}` installed successfully.\n"
            f"  - {web}/graph?artifact=art-1&blueprint=bp-1&environment={env}\n")


def failure_text(ref=REF):
    return f"failed to install `{ref}`\n.  - Review installation log at {SIGN_IN_ORIGIN}/plan/bp-1\n"


def question(ref=REF, web=WEB):
    return (f"`{ref}` is ready, proceed installation? [Yn]\n"
            f"  - Review Plan Page: {web}/plans/bp-1?view-only=true\n")


def validating(ref=REF):
    return f"Validating `{ref}` installation...\n"


def installing(ref=REF):
    return f"Installing `{ref}`...\n"


@pytest.fixture
def identity():
    with FakeIdentity() as idp:
        yield idp


@pytest.fixture
def signed_in(kestro, platform, identity):
    """A signed-in user whose install links point at fixed test addresses;
    the fastest allowed polling keeps the runs short."""
    kestro.env["KESTRO_JWKS_URL"] = identity.jwks_url
    kestro.env["KESTRO_BASE_WEBAPP_URL"] = WEB
    kestro.env["KESTRO_REDIRECT_URL_LOGIN"] = SIGN_IN_ORIGIN + "/cli-sign-in?from=cli"

    def settle(extra=""):
        kestro.write_settings(f"token: {identity.bearer()}\nuserid: user-1\n{extra}")
        os.chmod(kestro.settings_file, 0o600)

    settle()
    kestro.settle = settle
    return kestro


# ---- following the task ---------------------------------------------------

STATUS_CASES = [
    pytest.param(["completed"], "", id="completed-at-once"),
    pytest.param(["pending", "pending", "installing", "completed"],
                 validating() + installing(), id="pending-twice-then-installing"),
    pytest.param(["pending", "mystery", "mystery", "completed"], validating(), id="unknown-status-keeps-suffix"),
    pytest.param(["pending", "installing", "pending", "completed"],
                 validating() + installing() + validating(), id="status-returning-is-shown-again"),
    pytest.param([("processing", {"total": 3, "states": {"queued": 1, "planned": 2}}),
                  ("processing", {"total": 5, "states": {"planned": 5}}), "completed"],
                 f"Planning 3 deployments for `{REF}`:\n  -  2 planned\n  -  1 queued\n",
                 id="planning-text-built-once"),
]


@pytest.mark.parametrize("steps,progress", STATUS_CASES)
def test_status_sequence_through_a_pipe(signed_in, platform, steps, progress):
    task = ScriptedTask(platform, steps)
    r = signed_in.run("install", REF)
    assert r.returncode == 0, err(r)
    # Without a terminal nothing animates: each new line of progress shows
    # once, then the outcome.
    assert out(r) == progress + success_text()
    assert err(r) == ""
    assert "\x1b" not in out(r)
    assert task.served == [s if isinstance(s, str) else s[0] for s in steps]


def test_install_request_carries_package_version_env_and_props(signed_in, platform, tmp_path):
    task = ScriptedTask(platform, ["completed"])
    props_file = tmp_path / "props.json"
    props_file.write_text('{"Region": "eu-west-1", "size": 2}')
    r = signed_in.run("install", REF + "@1.2.3", "--env=production", "-p", '{"public_subnet": false, "size": 3}',
                      "--propsFile", str(props_file))
    assert r.returncode == 0, err(r)
    body = task.install_requests()[0].json()
    assert body == {"package": REF, "version": "1.2.3", "force": False, "env": "production",
                    "props": {"region": "eu-west-1", "size": 3, "public_subnet": False}}
    # The shown name is the reference as typed, and the link names the environment.
    assert out(r) == success_text(env="production", ref=REF + "@1.2.3")


def test_without_env_the_request_has_no_env_and_the_link_ends_empty(signed_in, platform):
    task = ScriptedTask(platform, ["completed"])
    r = signed_in.run("install", REF)
    body = task.install_requests()[0].json()
    assert "env" not in body and body["version"] == "" and body["props"] == {}
    assert out(r).endswith("&environment=\n")


def test_empty_web_address_falls_back_to_the_built_in_one(signed_in, platform):
    ScriptedTask(platform, ["completed"])
    signed_in.env["KESTRO_BASE_WEBAPP_URL"] = ""
    signed_in.env["KESTRO_WEBAPP_FALLBACK_URL"] = "http://fallback.test"
    r = signed_in.run("install", REF, "-e", "dev")
    assert out(r) == success_text(env="dev", web="http://fallback.test")


def test_failed_task_links_the_installation_log_on_the_sign_in_origin(signed_in, platform):
    ScriptedTask(platform, ["installing", "failed"])
    r = signed_in.run("install", REF, "--env", "production")
    # A failed installation is a failed run, with no report beyond the text.
    assert r.returncode == 1
    assert out(r) == installing() + failure_text()
    assert err(r) == ""


# ---- the approval ---------------------------------------------------------

def test_approval_asked_once_while_waiting_and_again_after_returning(signed_in, platform):
    task = ScriptedTask(platform, ["pending", WAITING, WAITING, WAITING, "installing", WAITING, "completed"])
    r = signed_in.run("install", REF, input="y\nyes\n")
    assert r.returncode == 0, err(r)
    assert out(r) == validating() + question() + installing() + question() + success_text()
    assert len(task.approvals()) == 2
    # The platform held at each question until approved, then walked on: the
    # first answer of each stretch of waiting came before the approval.
    assert task.served == ["pending", WAITING, WAITING, WAITING, WAITING, "installing", WAITING, WAITING,
                           "completed"]


@pytest.mark.parametrize("answer", ["\n", "Y\n", "  y  \n", "yes"], ids=["empty", "Y", "spaced-y", "yes-at-the-end"])
def test_yes_answers_approve(signed_in, platform, answer):
    task = ScriptedTask(platform, [WAITING, "completed"])
    r = signed_in.run("install", REF, input=answer)
    assert r.returncode == 0, err(r)
    assert out(r) == question() + success_text()
    approvals = task.approvals()
    assert len(approvals) == 1
    assert approvals[0].body == b""


@pytest.mark.parametrize("answer", ["n\n", "no\n", "Yes please\n"])
def test_declining_ends_quietly_without_approval(signed_in, platform, answer):
    task = ScriptedTask(platform, ["pending", WAITING, "completed"])
    r = signed_in.run("install", REF, input=answer)
    # Nothing was installed: the run fails, quietly.
    assert r.returncode == 1
    assert out(r) == validating() + question()
    assert err(r) == ""
    assert task.approvals() == []
    assert len(task.status_requests()) == 2


@pytest.mark.parametrize("stdin", ["closed", "piped-out"])
def test_no_answer_approves_nothing(signed_in, platform, stdin):
    # A plan that nobody saw is not approved: standard input closed, or the
    # piped answers used up by then.
    task = ScriptedTask(platform, ["pending", WAITING, "completed"])
    r = signed_in.run("install", REF, input=None if stdin == "closed" else "")
    assert r.returncode == 1
    assert out(r) == validating() + question()
    assert err(r) == no_answer_flag("--yes")
    assert task.approvals() == []


@pytest.mark.parametrize("flag", ["--yes", "-y", "--yes=true"])
def test_yes_flag_approves_without_asking_and_says_so(signed_in, platform, flag):
    task = ScriptedTask(platform, [WAITING, "installing", WAITING, "completed"])
    r = signed_in.run("install", REF, flag)
    assert r.returncode == 0, err(r)
    approved = (f"`{REF}` is ready, the plan is approved by --yes.\n"
                f"  - Review Plan Page: {WEB}/plans/bp-1?view-only=true\n")
    assert out(r) == approved + installing() + approved + success_text()
    assert err(r) == ""
    assert len(task.approvals()) == 2


def test_without_yes_flag_nothing_changes(signed_in, platform):
    task = ScriptedTask(platform, [WAITING, "completed"])
    r = signed_in.run("install", REF, "--yes=false", input="\n")
    assert r.returncode == 0, err(r)
    assert out(r) == question() + success_text()
    assert len(task.approvals()) == 1


# ---- failures -------------------------------------------------------------

def test_status_request_failing_mid_task(signed_in, platform):
    task = ScriptedTask(platform, ["pending", Fail(500, "Internal Server Error", "task store unavailable"),
                                   "completed"])
    r = signed_in.run("install", REF)
    assert r.returncode == 1
    assert out(r) == validating()
    assert err(r).startswith(
        f"Error: failed to install `{REF}`. Error: ☓ failed to get task status `{REF}`. Error: StatusCode: 500, "
        "Error: Internal Server Error, Message: task store unavailable.\n.\n\n")
    assert "Usage:" in err(r)
    assert len(task.status_requests()) == 2


def test_approval_refused_by_the_platform(signed_in, platform):
    task = ScriptedTask(platform, [WAITING, "completed"], approve_status=403)
    r = signed_in.run("install", REF, input="y\n")
    assert r.returncode == 1
    assert out(r) == question()
    assert err(r).startswith(
        f"Error: failed to install `{REF}`. Error: failed to approve deployment: StatusCode: 403, Error: Forbidden, "
        "Message: approval refused (the platform refused the sign-in for this: run `kestro login` to sign in with an "
        "account allowed to do it).\n")
    assert len(task.approvals()) == 1 and len(task.status_requests()) == 1


def test_install_request_refused(signed_in, platform):
    task = ScriptedTask(platform, ["completed"], install_status=400)
    r = signed_in.run("install", REF)
    assert r.returncode == 1
    assert out(r) == ""
    assert err(r).startswith(
        f"Error: ☓ failed to apply `{REF}`. Error: StatusCode: 400, Error: Bad Request, Message: cannot install.\n")
    assert task.status_requests() == []


@pytest.mark.parametrize("answer", [{"blueprintDeployment": "bp-1", "error": "quota exceeded"}, {}],
                         ids=["with-error", "empty"])
def test_install_answer_without_a_task(signed_in, platform, answer):
    task = ScriptedTask(platform, ["completed"], install_answer=answer)
    r = signed_in.run("install", REF)
    assert r.returncode == 1
    assert err(r).startswith(f"Error: ☓ failed to apply `{REF}`. Error: the platform's answer names no "
                             "installation task")
    if "error" in answer:
        assert "quota exceeded" in err(r)
    assert task.status_requests() == []


@pytest.mark.parametrize("name,cause", [
    ("missing.json", "open {path}: " + NO_SUCH_FILE),
    # A folder opens but cannot be read: an error, never `"props":{}` sent.
    ("folder.json", "read {path}: is a directory"),
])
def test_unreadable_props_file(signed_in, platform, tmp_path, name, cause):
    path = tmp_path / name
    if name == "folder.json":
        path.mkdir()
    task = ScriptedTask(platform, ["completed"])
    r = signed_in.run("install", REF, "-f", str(path))
    assert r.returncode == 1
    assert err(r).startswith("Error: get properties: error reading props file: " + cause.format(path=path) + "\n"), err(r)
    assert task.install_requests() == []


@pytest.mark.parametrize("args,count", [((), 0), ((REF, "other"), 2)])
def test_argument_count_refused_before_anything_is_sent(signed_in, platform, args, count):
    r = signed_in.run("install", *args)
    assert r.returncode == 1
    assert err(r).startswith(f"Error: accepts 1 arg(s), received {count}\n")
    assert platform.snapshot() == []


def test_gate_refuses_without_a_token(kestro, platform):
    task = ScriptedTask(platform, ["completed"])
    r = kestro.run("install", REF)
    assert r.returncode == 1
    assert out(r) == "Can't determine user identity. Use `kestro login` to associate CLI with an identity.\n"
    assert task.install_requests() == []


def test_help_shows_usage_and_example(kestro):
    r = kestro.run("install", "--help")
    assert r.returncode == 0
    text = out(r)
    assert "kestro install [blueprint] [flags]" in text
    assert ("  kestro install @velakestro/postgres --props={\"public_subnet\": false} --env=production "
            "--propsFile=path/to/props.json") in text
    for line in ("-e, --env string", "-p, --props string", "-f, --propsFile string"):
        assert line in text


# ---- the polling interval -------------------------------------------------

@pytest.mark.parametrize("setting,steps,gap", [
    ("statusInterval: 500\n", ["pending", "installing", "completed"], 1.5),
    ("", ["pending", "installing", "completed"], 1.5),
    ("statusInterval: 3000\n", ["pending", "completed"], 3.0),
], ids=["500-raised-to-1500", "absent", "3000"])
def test_polling_interval_never_below_one_and_a_half_seconds(signed_in, platform, setting, steps, gap):
    task = ScriptedTask(platform, steps)
    signed_in.settle(setting)
    r = signed_in.run("install", REF)
    assert r.returncode == 0, err(r)
    times = task.status_times()
    assert len(times) == len(steps)
    # The first request goes out right after the install answer, the later
    # ones one interval apart.
    assert times[0] - task.install_requests()[0].time < 1.0
    for a, b in zip(times, times[1:]):
        assert gap - 0.05 <= b - a < gap + 0.7, (b - a, times)


@pytest.mark.parametrize("setting", ["9000000000000000", str(2 ** 62), str(2 ** 63 - 1)])
def test_huge_interval_waits_instead_of_polling_in_a_loop(signed_in, platform, setting):
    # Such a setting once overflowed the wait and polled without pause.
    task = ScriptedTask(platform, ["installing"])
    signed_in.settle(f"statusInterval: {setting}\n")
    child = spawn(signed_in, "install", REF)
    try:
        child.expect_exact(f"Installing `{REF}`...")
        # An observation window, not a synchronisation: nothing should come.
        end = time.monotonic() + 2.0
        while time.monotonic() < end:
            assert len(task.status_requests()) == 1
            time.sleep(0.05)
        # Still waiting, not ended by an overflow caught in a sanitized build.
        assert child.isalive()
        child.kill(signal.SIGINT)
        child.expect(pexpect.EOF, timeout=10)
    finally:
        child.close(force=True)
    assert len(task.status_requests()) == 1


# ---- on a terminal ----------------------------------------------------------

def spawn(kestro, *args):
    env = dict(kestro.env, TERM="xterm")
    return pexpect.spawn(kestro.binary, list(args), env=env, cwd=str(kestro.home), timeout=20,
                         dimensions=(40, 200))


@pytest.mark.not_under_wine(WINE_CONSOLE)
def test_terminal_spinner_question_and_success(signed_in, platform):
    task = ScriptedTask(platform, ["pending", WAITING, "installing", "completed"])
    child = spawn(signed_in, "install", REF)
    child.expect_exact("view-only=true")
    shown = child.before + child.after
    child.sendline("y")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    text = (shown + child.before).decode("utf-8", "replace")
    # The spinner drew its white frame followed by the suffix, with the cursor hidden.
    assert "\x1b[?25l" in text
    assert f"\x1b[37m◰\x1b[0mValidating `{REF}` installation..." in text
    assert f"Installing `{REF}`..." in text
    assert len(task.approvals()) == 1
    assert text.count("proceed installation?") == 1
    # The success text comes after the last frame was erased and the cursor shown.
    end = success_text().replace("\n", "\r\n")
    assert text.endswith("\x1b[?25h" + end), repr(text[-300:])


@pytest.mark.not_under_wine(WINE_CONSOLE)
def test_terminal_failure_text(signed_in, platform):
    ScriptedTask(platform, ["installing", "failed"])
    child = spawn(signed_in, "install", REF)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    text = child.before.decode("utf-8", "replace")
    assert text.endswith("\x1b[?25h" + failure_text().replace("\n", "\r\n")), repr(text[-300:])


def test_interrupt_while_spinning_restores_the_cursor(signed_in, platform):
    task = ScriptedTask(platform, ["installing"])
    child = spawn(signed_in, "install", REF)
    child.expect_exact(f"Installing `{REF}`...")
    child.expect_exact("◳".encode())  # still animating
    child.kill(signal.SIGINT)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1, (child.exitstatus, child.signalstatus)
    text = (child.before).decode("utf-8", "replace")
    assert text.endswith("\x1b[?25h"), repr(text[-200:])
    assert len(task.status_requests()) >= 1
