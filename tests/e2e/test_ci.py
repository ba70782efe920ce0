"""kestro where nobody can answer or open a browser: a CI job (standard input
closed, no terminal, no browser), an SSH session, a sign-in given by
KESTRO_TOKEN. A question nobody answered approves nothing and says so; the
sign-in address is printed for another machine's browser; a refused
KESTRO_TOKEN fails at once, by name."""

import json
import os
import subprocess
import sys
import time
from pathlib import Path
from platform import machine

import pexpect
import pytest
import yaml

from conftest import (NO_ANSWER_PIPE, NO_ANSWER_SIGN_IN, WINDOWS, WINE_CONSOLE, err, free_port, no_answer_flag,
                      out, program_copy, release_program, sign_in_address, ssh_forward)
from fakes.aws import FakeAWS
from fakes.tasks import WAITING, ScriptedTask

SSH = "10.0.0.7 51234 10.0.0.2 22"
HANDOFF_BROWSER = str(Path(__file__).parent / "fakes" / "handoff_browser.py")
# The release asset of the program's own kind.
ASSET = "kestro.exe" if WINDOWS else {"x86_64": "kestro-linux-amd64", "aarch64": "kestro-linux-arm64"}[machine()]
NO_IDENTITY = "Can't determine user identity. Use `kestro login` to associate CLI with an identity.\n"
ACCOUNT = "111122223333"
PREFLIGHT = {"cloud_provider": "aws", "arn": "arn:aws:iam::999988887777:role/velakestro-access",
             "template_url": "https://templates.example/onboarding.yaml", "external_id": "ext-42",
             "organization": "Acme"}
PENDING = {"rolearnid": PREFLIGHT["arn"], "accountid": "444455556666",
           "cloudformationstackid": "arn:aws:cloudformation:eu-west-1:444455556666:stack/AcmeSetup/abc"}
MANIFEST = {"name": "bp", "version": "1.0.0", "native": {"type": "terraform", "path": "./src/terraform/"},
            "packages": [{"name": "pg", "version": "1.0.0", "properties": {"a": 1}}]}


def ci(kestro):
    """What a CI runner gives a job: no browser, and (as the runner reaches
    the machine over SSH) SSH_CONNECTION; standard input is /dev/null."""
    kestro.env.pop("BROWSER", None)
    kestro.env["SSH_CONNECTION"] = SSH


def files_under(folder):
    """Every file below the folder with its bytes: what a run must not change."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


@pytest.fixture
def aws(kestro):
    with FakeAWS() as a:
        a.add_key("AKIDENV", "env/secret+key", f"arn:aws:iam::{ACCOUNT}:user/dev")
        kestro.env.update(AWS_ENDPOINT_URL=a.url, AWS_REGION="eu-west-1", AWS_ACCESS_KEY_ID="AKIDENV",
                          AWS_SECRET_ACCESS_KEY="env/secret+key")
        yield a


def project(kestro, manifest=MANIFEST, tf=False):
    folder = kestro.home / "bp"
    folder.mkdir()
    (folder / "kestro.json").write_text(json.dumps(manifest, indent=2))
    if tf:
        (folder / "main.tf").write_text("# mine\n")
    return folder


# Each: (arguments, how the run is prepared, what standard error says, the
# question standard output ends with). `prepare` gets the test's fixtures and
# returns the working folder (None: the home folder) and whom to ask
# afterwards what was sent.
def expired_gate(k, idp, platform, web, aws, github):
    k.write_settings(f"token: {idp.bearer(exp=-1)}\nuserid: user-1\n")


def signed_out(k, idp, platform, web, aws, github):
    k.write_settings("userid: \n")


def expired(k, idp, platform, web, aws, github):
    k.write_settings(f"token: {idp.bearer(exp=-1)}\nuserid: user-1\n")


def run_token(k, idp):
    # CI signs in with the variable; the stored settings hold nothing.
    k.env["KESTRO_TOKEN"] = idp.token(sub="ci-bot")
    k.write_settings("log: false\n")


def setup_ready(k, idp, platform, web, aws, github):
    run_token(k, idp)
    platform.script("GET", "/setup/preflight", 200, PREFLIGHT)


def setup_pending(k, idp, platform, web, aws, github):
    k.write_settings(yaml.safe_dump({"token": idp.bearer(), "userid": "user-1", **PENDING}))


def install_waiting(k, idp, platform, web, aws, github):
    run_token(k, idp)
    ScriptedTask(platform, [WAITING, "completed"])


def init_over_manifest(k, idp, platform, web, aws, github):
    k.write_settings("userid: u1\n")
    return project(k)


def prepare_in_place(k, idp, platform, web, aws, github):
    run_token(k, idp)
    return project(k, tf=True)


def update_missing(k, idp, platform, web, aws, github):
    run_token(k, idp)
    return project(k)


def update_present(k, idp, platform, web, aws, github):
    run_token(k, idp)
    platform.script("GET", "/package/versions", 200,
                    {"package_info": {"name": "pg", "version": "2.0.0"}, "versions": [{"version": "2.0.0"}]})
    return project(k)


def env_disable(k, idp, platform, web, aws, github):
    run_token(k, idp)


def self_update(k, idp, platform, web, aws, github):
    k.write_settings("log: false\n")
    github.add_release("v97.0.0", {k.asset: release_program("97.0.0")})


QUESTIONS = {
    "gate": (["env", "ls"], expired_gate, NO_ANSWER_SIGN_IN,
             "Your access token expired. Do you want to refresh it? [Yn] "),
    "whoami-signed-out": (["whoami"], signed_out, NO_ANSWER_SIGN_IN, "Nobody's signed in. Do you want to? [Yn] "),
    "whoami-expired": (["whoami"], expired, NO_ANSWER_SIGN_IN,
                       "Your token expired. Do you want to refresh it? [Yn] "),
    "setup-sign-in": (["setup", "aws"], signed_out, NO_ANSWER_SIGN_IN,
                      f"Connect AWS account `{ACCOUNT}` to your Velakestro account? [Yn] "),
    "setup-stack": (["setup", "aws"], setup_ready, no_answer_flag("--yes"),
                    f"`Acme` is ready to be installed on an AWS account #{ACCOUNT}, proceed? [Yn] "),
    "setup-pending": (["setup", "aws", "-y"], setup_pending, NO_ANSWER_PIPE, "Proceed to complete setup? [Yn] "),
    "install-plan": (["install", "@velakestro/postgres"], install_waiting, no_answer_flag("--yes"),
                     "/plans/bp-1?view-only=true\n"),
    "init-final-check": (["bprint", "init"], init_over_manifest, NO_ANSWER_PIPE, "Is this OK? [yes] Aborted.\n"),
    "prepare-overwrite": (["bprint", "prepare"], prepare_in_place, NO_ANSWER_PIPE,
                          "Are you sure you want to continue ? [Yn] "),
    "bprint-update-add": (["bprint", "update", "redis"], update_missing, NO_ANSWER_PIPE,
                          "Do you want to add it? [Yn] "),
    "bprint-update": (["bprint", "update", "pg"], update_present, NO_ANSWER_PIPE,
                      "Version 2.0.0 is the latest. Proceed with update? [Yn] "),
    "env-disable": (["env", "disable", "--slug", "dev"], env_disable, no_answer_flag("--yes"),
                    "Are you sure? [yN] ☓ operation aborted\n"),
    "update": (["update"], self_update, no_answer_flag("--auto"), "Do you want update? [yN] "),
}

# Requests that change something, by fake: none may come from a declined run.
CHANGING = {("POST", "/api/v1/deployment/bp-1/approve"), ("DELETE", "/api/v1/environment"),
            ("POST", "/api/v1/cloud"), ("POST", "/api/v1/rescue/tf/extract"), ("POST", "/api/v1/package")}


@pytest.mark.parametrize("case", list(QUESTIONS))
def test_a_ci_run_of_a_command_that_asks_ends_at_once_and_changes_nothing(kestro, tmp_path, identity, platform,
                                                                          webapp, aws, github, case):
    args, prepare, said, asked = QUESTIONS[case]
    k = kestro
    if case == "update":
        # The self-update would replace the program: a copy of its own.
        (tmp_path / "copy").mkdir()
        k = program_copy(tmp_path / "copy", github)
        k.env.update({name: value for name, value in kestro.env.items()
                      if name.startswith(("KESTRO_", "AWS_")) and name != "KESTRO_GITHUB_API_URL"})
    k.asset = ASSET
    ci(k)
    cwd = prepare(k, identity, platform, webapp, aws, github)
    before = files_under(k.home)
    program = k.copy.read_bytes() if case == "update" else None
    # Within seconds: a wait for a sign-in or an answer would outlast this.
    r = k.run(*args, cwd=cwd, timeout=30)
    assert r.returncode == 1, (out(r), err(r))
    assert out(r).endswith(asked), out(r)
    # Why, in one line on standard error, and nothing else there (no sign-in
    # address: no sign-in was started).
    assert err(r) == said
    assert files_under(k.home) == before
    assert webapp.sign_in_requests() == []
    assert {(c.method, c.path.split("?")[0]) for c in platform.snapshot()} & CHANGING == set()
    assert aws.calls("CreateStack") == []
    assert github.download_requests() == []
    if program is not None:
        assert k.copy.read_bytes() == program


# ---- KESTRO_TOKEN -------------------------------------------------------------

@pytest.fixture
def ci_kestro(kestro, identity, platform, webapp):
    ci(kestro)
    kestro.write_settings("log: true\n")
    platform.script("GET", "/environments", 200, [])
    return kestro


@pytest.mark.parametrize("form", ["bare", "whole", "with a line break"])
def test_kestro_token_is_the_sign_in_of_the_run(ci_kestro, identity, platform, form):
    token = identity.token(sub="ci-bot")
    value = {"bare": token, "whole": "Bearer " + token, "with a line break": token + "\n"}[form]
    r = ci_kestro.run("env", "ls", env={"KESTRO_TOKEN": value})
    assert (r.returncode, out(r), err(r)) == (0, "total 0\n\n", "")
    # Sent to the platform as the whole authorization value, and to nobody else.
    [req] = platform.calls("GET", "/environments")
    assert req.headers["Authorization"] == "Bearer " + token
    # Never stored, never logged.
    for f in ci_kestro.settings_dir.iterdir():
        assert token not in f.read_text(), f.name
    r = ci_kestro.run("whoami", env={"KESTRO_TOKEN": value})
    assert (r.returncode, out(r), err(r)) == (0, "You're identified as ci-bot (from KESTRO_TOKEN).\n", "")


def test_kestro_token_wins_over_the_stored_sign_in(ci_kestro, identity, platform):
    ci_kestro.write_settings(f"token: {identity.bearer(sub='someone')}\nuserid: someone\n")
    token = identity.token(sub="ci-bot")
    r = ci_kestro.run("env", "ls", env={"KESTRO_TOKEN": token})
    assert r.returncode == 0, err(r)
    assert platform.last("GET", "/environments").headers["Authorization"] == "Bearer " + token
    r = ci_kestro.run("whoami", env={"KESTRO_TOKEN": token})
    assert out(r) == "You're identified as ci-bot (from KESTRO_TOKEN).\n"


REFUSED = "☓ KESTRO_TOKEN was refused (Token is not valid: {why}): set it to a valid sign-in token, or unset it to " \
          "use the stored sign-in.\n"


@pytest.mark.parametrize("args", [["env", "ls"], ["whoami"], ["bprint", "search", "-q", "pg"], ["bprint", "view", "pg"],
                                  ["bprint", "add", "pg"], ["setup", "aws"]], ids=" ".join)
@pytest.mark.parametrize("token", ["expired", "foreign"])
def test_a_refused_kestro_token_fails_at_once_by_name(ci_kestro, identity, platform, webapp, aws, args, token):
    # Even an expired one: no sign-in is offered, the variable is named.
    value = identity.token(exp=-1) if token == "expired" else identity.token(key=identity.other_key)
    ci_kestro.write_settings(f"token: {identity.bearer()}\nuserid: user-1\nlog: true\n")  # a good one, not used
    ci_kestro.log_file.write_text("")
    before = {name: data for name, data in files_under(ci_kestro.home / ".kestro").items() if "log" not in name}
    r = ci_kestro.run(*args, env={"KESTRO_TOKEN": value}, cwd=project(ci_kestro), timeout=30)
    assert r.returncode == 1
    why = "Access token is expired" if token == "expired" else "crypto/rsa: verification error"
    assert err(r) == REFUSED.format(why=why), err(r)
    assert NO_IDENTITY not in out(r) and "[Yn]" not in out(r)
    assert platform.snapshot() == [] and webapp.sign_in_requests() == [] and aws.calls("CreateStack") == []
    after = files_under(ci_kestro.home / ".kestro")
    assert {name: data for name, data in after.items() if "log" not in name} == before
    # Not even a refused one is written down.
    assert "Token is not valid" in after["kestro-cli.log"].decode()
    assert value not in after["kestro-cli.log"].decode()


@pytest.mark.parametrize("args, said", [
    (["logout"], "☓ The sign-in comes from KESTRO_TOKEN, which kestro can't remove: unset KESTRO_TOKEN to sign out. "
                 "The stored sign-in is left as it is.\n"),
    (["login"], "☓ KESTRO_TOKEN is set, so this run signs in with it: unset KESTRO_TOKEN to sign in with "
                "`kestro login`.\n"),
])
def test_login_and_logout_leave_kestro_token_to_its_owner(ci_kestro, identity, webapp, args, said):
    stored = f"token: {identity.bearer()}\nuserid: user-1\n"
    ci_kestro.write_settings(stored)
    r = ci_kestro.run(*args, env={"KESTRO_TOKEN": identity.token()}, timeout=30)
    assert (r.returncode, out(r), err(r)) == (1, "", said)
    assert ci_kestro.settings_file.read_text() == stored
    assert webapp.sign_in_requests() == []


def test_a_platform_refusal_of_kestro_token_names_it(ci_kestro, identity, platform):
    platform.script("GET", "/environments", 401, {"statusCode": 401, "error": "Unauthorized", "message": "revoked"})
    r = ci_kestro.run("env", "ls", env={"KESTRO_TOKEN": identity.token()})
    assert r.returncode == 1
    assert err(r).startswith("Error: ☓ failed to list environments: StatusCode: 401, Error: Unauthorized, Message: "
                             "revoked (the platform refused the sign-in of KESTRO_TOKEN: set it to a valid token)\n")


def test_a_platform_refusal_of_the_stored_sign_in_says_to_sign_in_again(ci_kestro, identity, platform):
    ci_kestro.write_settings(f"token: {identity.bearer()}\nuserid: user-1\n")
    platform.script("GET", "/clouds", 401, {"statusCode": 401, "error": "Unauthorized", "message": "revoked"})
    r = ci_kestro.run("clouds", "ls")
    assert r.returncode == 1
    assert out(r) == ("☓ failed to list clouds: StatusCode: 401, Error: Unauthorized, Message: revoked (the platform "
                      "refused the sign-in: run `kestro login` to sign in again)\n")


# ---- sign-in from elsewhere -----------------------------------------------------

def recorder(tmp_path):
    """A BROWSER that writes down the address it was given."""
    seen = tmp_path / "opened.txt"
    script = tmp_path / "browser"
    script.write_text(f"#!/bin/sh\necho \"$1\" >> '{seen}'\n")
    script.chmod(0o755)
    return script, seen


@pytest.mark.posix_only("a shell script as BROWSER")
@pytest.mark.parametrize("session", ["local", "ssh", "ssh-tty", "ssh-with-browser"])
def test_the_sign_in_address_comes_first_and_ssh_gets_the_port_forward(kestro, identity, webapp, tmp_path, session):
    port = free_port()
    kestro.write_settings(f'port: "{port}"\n')
    browser, seen = recorder(tmp_path)
    kestro.env["BROWSER"] = str(browser)
    env = {"KESTRO_SIGNIN_TIMEOUT": "2"}
    if session == "ssh":
        env["SSH_CONNECTION"] = SSH
        kestro.env.pop("BROWSER")
    elif session == "ssh-tty":
        env["SSH_TTY"] = "/dev/pts/3"
        kestro.env.pop("BROWSER")
    elif session == "ssh-with-browser":
        env["SSH_CONNECTION"] = SSH
    r = kestro.run("login", env=env, timeout=60)
    url = f"{webapp.sign_in_url}?port={port}"
    lines = sign_in_address(url) + (ssh_forward(port) if session.startswith("ssh") else "")
    assert err(r).startswith(lines), err(r)
    # Over SSH the system's opener would show the page on nobody's screen:
    # only a BROWSER that the user names is started.
    opened = seen.read_text().splitlines() if seen.exists() else []
    assert opened == ([] if session in ("ssh", "ssh-tty") else [url])


@pytest.mark.posix_only("an opener that fails")
def test_ssh_without_a_browser_opens_nothing_and_signs_in_through_the_forward(kestro, identity, webapp, tmp_path):
    # What the user does: open the address on their laptop, whose browser
    # reaches the forwarded port; here the hand-over is made from this machine.
    port = free_port()
    kestro.write_settings(f'port: "{port}"\n')
    kestro.env.pop("BROWSER")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "xdg-open").write_text(f"#!/bin/sh\ntouch '{tmp_path / 'xdg-open-ran'}'\n")
    (bin_dir / "xdg-open").chmod(0o755)
    webapp.authorization = identity.bearer(sub="user-9")
    env = {"SSH_CONNECTION": SSH, "PATH": f"{bin_dir}:{kestro.env['PATH']}"}
    child = subprocess.Popen([kestro.binary, "login"], env=dict(kestro.env, **env), cwd=kestro.home,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        shown = b""
        deadline = time.monotonic() + 30
        while b"ssh -L" not in shown and time.monotonic() < deadline:
            shown += child.stderr.read1(4096)
        url = f"{webapp.sign_in_url}?port={port}"
        assert sign_in_address(url).encode() in shown
        handoff = subprocess.run([sys.executable, HANDOFF_BROWSER, url], timeout=30, capture_output=True)
        assert handoff.returncode == 0, handoff
        stdout, _ = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0
    assert b"Logged in successfully" in stdout
    assert not (tmp_path / "xdg-open-ran").exists()
    assert yaml.safe_load(kestro.settings_file.read_text())["userid"] == "user-9"


# ---- on a terminal ----------------------------------------------------------------

@pytest.mark.not_under_wine(WINE_CONSOLE)
@pytest.mark.parametrize("keys, approved", [("\r", True), ("\x04", False)], ids=["enter", "ctrl-d"])
def test_on_a_terminal_enter_keeps_its_meaning_and_ctrl_d_is_no_answer(kestro, identity, platform, keys, approved):
    kestro.env.update(KESTRO_JWKS_URL=identity.jwks_url, KESTRO_BASE_WEBAPP_URL="http://web.test")
    kestro.write_settings(f"token: {identity.bearer()}\nuserid: user-1\n")
    task = ScriptedTask(platform, [WAITING, "completed"])
    child = pexpect.spawn(kestro.binary, ["install", "@velakestro/postgres"], env=dict(kestro.env, TERM="xterm"),
                          cwd=str(kestro.home), timeout=30, encoding="utf-8", dimensions=(40, 200))
    child.expect_exact("proceed installation? [Yn]")
    child.expect_exact("?view-only=true")
    child.send(keys)
    child.expect(pexpect.EOF)
    child.close()
    if approved:
        assert child.exitstatus == 0
        assert "installed successfully." in child.before
        assert len(task.approvals()) == 1
    else:
        assert child.exitstatus == 1
        assert no_answer_flag("--yes").replace("\n", "\r\n") in child.before
        assert task.approvals() == []
