"""`--json`: one JSON document on standard output, with the platform's own
field names, and nothing else there; progress, questions and messages on
standard error; exit statuses as without it. Every document is read back
through `python3 -m json.tool`, as a script's `jq` would read it."""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import WINE_CONSOLE, err, free_port, no_answer_flag, out
from fakes.identity import FakeIdentity
from fakes.platform import platform_error
from fakes.tasks import WAITING, ScriptedTask

REF = "@velakestro/postgres"
WEB = "http://web.test"
SIGN_IN_ORIGIN = "http://signin.test:8443"
NO_IDENTITY = "Can't determine user identity. Use `kestro login` to associate CLI with an identity.\n"
HANDOFF_BROWSER = str(Path(__file__).parent / "fakes" / "handoff_browser.py")
DISABLE_QUESTION = "Disabling an environment will immediately block any related activity. \nAre you sure? [yN] "

ENV_KEYS = {"id", "name", "slug", "is_default", "is_active", "created", "cloud_account"}
CLOUD_KEYS = {"id", "name", "slug", "is_active", "created", "cloud_account", "assume_role_arn"}
PACKAGE_KEYS = {"name", "version", "url", "created", "verified_at", "downloads"}
INSTALL_KEYS = {"package", "version", "env", "task", "blueprintDeployment", "artifactDeployment", "status",
                "deployments", "planUrl", "graphUrl", "logUrl"}


def env_record(id="e-1", name="staging", slug="staging", default=False, active=True, cloud="123"):
    return {"id": id, "name": name, "slug": slug, "is_default": default, "is_active": active,
            "created": "2026-01-02T03:04:05Z", "cloud_account": cloud}


def document(r):
    """Standard output read by json.tool: it must be one JSON document and
    nothing else."""
    tool = subprocess.run([sys.executable, "-m", "json.tool"], input=r.stdout, capture_output=True)
    assert tool.returncode == 0, (r.stdout, tool.stderr)
    return json.loads(tool.stdout)


@pytest.fixture
def signed_in(kestro, platform):
    with FakeIdentity() as idp:
        kestro.env["KESTRO_JWKS_URL"] = idp.jwks_url
        kestro.env["KESTRO_BASE_WEBAPP_URL"] = WEB
        kestro.env["KESTRO_REDIRECT_URL_LOGIN"] = SIGN_IN_ORIGIN + "/cli-sign-in"
        kestro.write_settings(f"token: {idp.bearer()}\nuserid: user-1\n")
        os.chmod(kestro.settings_file, 0o600)
        yield kestro


# ---- the lists and the catalogue ---------------------------------------------

def test_env_ls_is_the_list_of_records(signed_in, platform):
    # Members the platform adds are not passed on, and missing ones are there
    # with their empty value: every record has the same keys, always.
    records = [env_record("a1", "prod", "prod", default=True, cloud="123"),
               {"id": "b22", "name": "dev", "slug": "dev", "extra": "not passed on"}]
    platform.script("GET", "/environments", 200, records)
    r = signed_in.run("env", "ls", "--json", "-a")
    assert r.returncode == 0, err(r)
    assert err(r) == ""
    assert document(r) == [records[0], {"id": "b22", "name": "dev", "slug": "dev", "is_default": False,
                                        "is_active": False, "created": "", "cloud_account": ""}]
    assert platform.last("GET", "/environments").path == "/api/v1/environments?all=true"


def test_empty_lists_are_empty_arrays(signed_in, platform):
    platform.script("GET", "/environments", 200, [])
    platform.script("GET", "/clouds", 200, [])
    for group in ("env", "clouds"):
        r = signed_in.run(group, "ls", "--json")
        assert (r.returncode, out(r), err(r)) == (0, "[]\n", "")


def test_clouds_ls_keeps_the_name_the_table_leaves_out(signed_in, platform):
    cloud = {"id": "c1", "name": "main account", "slug": "aws-main", "is_active": True,
             "created": "2026-01-02T03:04:05Z", "cloud_account": "111122223333",
             "assume_role_arn": "arn:aws:iam::111122223333:role/kestro"}
    platform.script("GET", "/clouds", 200, [cloud])
    r = signed_in.run("clouds", "ls", "--json")
    assert r.returncode == 0, err(r)
    doc = document(r)
    assert doc == [cloud] and set(doc[0]) == CLOUD_KEYS


def test_search_view_and_status(signed_in, platform):
    package = {"name": "postgres", "version": "1.2.0", "url": "https://hub.example/postgres",
               "created": "2024-01-02", "verified_at": "2024-01-03", "downloads": 7}
    platform.script("POST", "/package/search", 200, {"packages": [package], "results": 1, "total": 40})
    platform.script("GET", "/package/versions", 200, {
        "package_info": package, "versions": [{"version": "1.0.0", "downloads": 3, "created": "2024-01-01"}]})
    platform.script("POST", "/package/status", 200, {"version": "1.2.0", "inUse": True, "downloaded": True})

    r = signed_in.run("bprint", "search", "-q", "pg", "--json")
    assert (r.returncode, err(r)) == (0, "")
    assert document(r) == {"packages": [package], "results": 1, "total": 40}
    assert set(package) == PACKAGE_KEYS

    r = signed_in.run("bprint", "view", "postgres", "--json")
    assert (r.returncode, err(r)) == (0, "")
    assert document(r) == {"package_info": package,
                           "versions": [{"version": "1.0.0", "downloads": 3, "created": "2024-01-01"}]}

    r = signed_in.run("bprint", "status", "postgres@1.2.0", "--json")
    assert (r.returncode, err(r)) == (0, "")
    assert document(r) == {"package": "postgres@1.2.0", "version": "1.2.0", "inUse": True, "downloaded": True}


def test_search_without_results_is_an_empty_list(signed_in, platform):
    platform.script("POST", "/package/search", 200, {"packages": [], "results": 0, "total": 0})
    r = signed_in.run("bprint", "search", "-q", "zzz", "--json")
    assert (r.returncode, err(r)) == (0, "")
    assert document(r) == {"packages": [], "results": 0, "total": 0}


# ---- the environment commands ----------------------------------------------

def test_create_enable_disable_print_the_record(signed_in, platform):
    record = env_record("e-9", "staging", "stg")
    for method in ("POST", "PUT", "DELETE"):
        platform.script(method, "/environment", 200, record)
    runs = [(("env", "create", "--name", "staging", "--json"), None, " creating environment...\n"),
            (("env", "enable", "--slug", "stg", "--json"), None, " enabling environment...\n"),
            (("env", "disable", "--slug", "stg", "--json", "--yes"), None, " disabling environment...\n"),
            # The question goes to standard error, the answer still comes in.
            (("env", "disable", "--slug", "stg", "--json"), "y\n", DISABLE_QUESTION + " disabling environment...\n")]
    for args, answer, said in runs:
        r = signed_in.run(*args, input=answer)
        assert r.returncode == 0, (args, err(r))
        assert document(r) == record, args
        assert set(document(r)) == ENV_KEYS
        assert err(r) == said, args
    assert platform.last("POST", "/environment").json() == {"default": False, "name": "staging"}


@pytest.mark.parametrize("args,answer,said", [
    (("env", "create", "--json"), None, "Creation failed, please provide an environment name by using --name\n"),
    (("env", "enable", "--json"), None, "☓ either slug or id must be provided\n"),
    (("env", "disable", "--slug", "stg", "--json"), "n\n", DISABLE_QUESTION + "☓ operation aborted\n"),
    (("env", "disable", "--slug", "stg", "--json"), None,
     DISABLE_QUESTION + no_answer_flag("--yes") + "☓ operation aborted\n"),
    (("env", "enable", "--slug", "nope", "--json"), None,
     " enabling environment...\n☓ failed to enable environment: StatusCode: 404, Error: Not Found, "
     "Message: no such environment\n"),
    (("clouds", "ls", "--json"), None,
     "☓ failed to list clouds: StatusCode: 404, Error: Not Found, Message: no such environment\n"),
], ids=["create-no-name", "enable-no-slug", "disable-declined", "disable-no-answer", "enable-refused",
        "clouds-refused"])
def test_failures_leave_standard_output_empty(signed_in, platform, args, answer, said):
    for method, path in (("PUT", "/environment"), ("GET", "/clouds")):
        platform.script(method, path, 404, platform_error(404, "Not Found", "no such environment"))
    r = signed_in.run(*args, input=answer)
    assert (r.returncode, out(r), err(r)) == (1, "", said)


def test_failures_the_parser_reports_stay_on_standard_error(signed_in, platform):
    platform.script("GET", "/environments", 502, platform_error(502, "Bad Gateway", "upstream down"))
    r = signed_in.run("env", "ls", "--json")
    assert (r.returncode, out(r)) == (1, "")
    assert err(r).startswith("Error: ☓ failed to list environments: StatusCode: 502, Error: Bad Gateway, "
                             "Message: upstream down\n")


def test_the_gate_speaks_on_standard_error(kestro, platform):
    for args in (("env", "ls", "--json"), ("bprint", "search", "-q", "x", "--json"), ("install", REF, "--json")):
        r = kestro.run(*args)
        assert (r.returncode, out(r), err(r)) == (1, "", NO_IDENTITY), args
    assert platform.snapshot() == []


def test_a_sign_in_during_the_run_keeps_standard_output_for_the_document(kestro, identity, platform, webapp):
    # The gate's question, the sign-in address and the callback server's
    # "Logged in successfully" all go to standard error.
    port = free_port()
    kestro.write_settings(f'token: {identity.bearer(exp=-1)}\nuserid: user-1\nport: "{port}"\n')
    webapp.authorization = identity.bearer(sub="user-2")
    platform.script("GET", "/environments", 200, [env_record()])
    r = kestro.run("env", "ls", "--json", input="y\n", env={"BROWSER": HANDOFF_BROWSER}, timeout=60)
    assert r.returncode == 0, err(r)
    assert document(r) == [env_record()]
    assert err(r).startswith("Your access token expired. Do you want to refresh it? [Yn] ")
    assert err(r).endswith("Logged in successfully\n")


# ---- install ---------------------------------------------------------------

def install_doc(status, deployments=None, env="", version=""):
    return {"package": REF, "version": version, "env": env, "task": "task-1", "blueprintDeployment": "bp-1",
            "artifactDeployment": "art-1", "status": status,
            "deployments": deployments or {"total": 0, "states": {}},
            "planUrl": f"{WEB}/plans/bp-1?view-only=true",
            "graphUrl": f"{WEB}/graph?artifact=art-1&blueprint=bp-1&environment={env}",
            "logUrl": f"{SIGN_IN_ORIGIN}/plan/bp-1"}


def test_install_completed(signed_in, platform):
    states = {"total": 3, "states": {"planned": 2, "queued": 1}}
    task = ScriptedTask(platform, ["pending", ("processing", states), WAITING, ("installing", states),
                                   ("completed", {"total": 3, "states": {"deployed": 3}})])
    r = signed_in.run("install", REF + "@1.2.3", "-e", "production", "--yes", "--json")
    assert r.returncode == 0, err(r)
    doc = document(r)
    assert doc == install_doc("completed", {"total": 3, "states": {"deployed": 3}}, env="production",
                              version="1.2.3")
    assert set(doc) == INSTALL_KEYS
    # The progress as it is without --json, on standard error; the document
    # stands in for the success text.
    ref = REF + "@1.2.3"
    assert err(r) == (f"Validating `{ref}` installation...\n"
                      f"Planning 3 deployments for `{ref}`:\n  -  2 planned\n  -  1 queued\n"
                      f"`{ref}` is ready, the plan is approved by --yes.\n"
                      f"  - Review Plan Page: {WEB}/plans/bp-1?view-only=true\n"
                      f"Installing `{ref}`...\n")
    assert len(task.approvals()) == 1


def test_install_failed_task_is_a_document_and_a_failed_run(signed_in, platform):
    ScriptedTask(platform, ["installing", "failed"])
    r = signed_in.run("install", REF, "--json")
    assert r.returncode == 1
    assert document(r) == install_doc("failed")
    assert err(r) == (f"Installing `{REF}`...\n"
                      f"failed to install `{REF}`\n.  - Review installation log at {SIGN_IN_ORIGIN}/plan/bp-1\n")


@pytest.mark.parametrize("answer", ["n\n", None], ids=["declined", "no-answer"])
def test_install_not_approved_says_where_the_plan_waits(signed_in, platform, answer):
    task = ScriptedTask(platform, [WAITING, "completed"])
    r = signed_in.run("install", REF, "--json", input=answer)
    assert r.returncode == 1
    assert document(r) == install_doc(WAITING)
    question = (f"`{REF}` is ready, proceed installation? [Yn]\n"
                f"  - Review Plan Page: {WEB}/plans/bp-1?view-only=true\n")
    assert err(r) == question + ("" if answer else no_answer_flag("--yes"))
    assert task.approvals() == []


def test_install_that_stops_on_an_error_has_no_document(signed_in, platform):
    ScriptedTask(platform, ["completed"], install_status=400)
    r = signed_in.run("install", REF, "--json")
    assert (r.returncode, out(r)) == (1, "")
    assert err(r).startswith(f"Error: ☓ failed to apply `{REF}`. Error: StatusCode: 400")


# ---- terminals ---------------------------------------------------------------

@pytest.mark.posix_only("a pseudo-terminal on standard error alone")
@pytest.mark.not_under_wine(WINE_CONSOLE)
def test_on_a_terminal_the_spinner_animates_on_standard_error_only(signed_in, platform):
    # `kestro env create --json > env.json` in a terminal: the spinner is
    # drawn on the terminal, the file gets the document alone.
    # The answer waits long enough for the spinner to draw: an answer that
    # came back before its first frame would leave nothing to see.
    def slow_answer(req):
        time.sleep(0.5)
        return 200, env_record("e-9", "staging")

    platform.script("POST", "/environment", handler=slow_answer)
    master, slave = os.openpty()
    try:
        p = subprocess.run([signed_in.binary, "env", "create", "--name", "staging", "--json"],
                           env=dict(signed_in.env, TERM="xterm"), cwd=signed_in.home, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=slave, timeout=30)
        os.close(slave)
        slave = None
        screen = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            screen += chunk
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    assert p.returncode == 0
    assert json.loads(p.stdout) == env_record("e-9", "staging")
    assert b"\x1b" not in p.stdout
    # Hidden cursor, frames, and the cursor back once the answer came.
    assert b"\x1b[?25l" in screen and b"\x1b[?25h" in screen
    assert "creating environment...".encode() in screen
