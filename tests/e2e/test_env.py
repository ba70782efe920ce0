"""`kestro env` and `kestro clouds`: every subcommand with its flags, the
sign-in gate, the confirmation of `env disable`, the messages, and the list
table layout."""

import os

import pexpect
import pytest

from conftest import WINE_CONSOLE, err, out
from fakes.identity import FakeIdentity
from fakes.platform import platform_error

NO_IDENTITY = "Can't determine user identity. Use `kestro login` to associate CLI with an identity.\n"
NEED_ID = "☓ either slug or id must be provided\n"
DISABLE_QUESTION = "Disabling an environment will immediately block any related activity. \nAre you sure? [yN] "


def env_record(id="e-1", name="staging", slug="staging", default=False, active=True, cloud=""):
    return {"id": id, "name": name, "slug": slug, "is_default": default, "is_active": active,
            "created": "2026-01-02T03:04:05Z", "cloud_account": cloud}


def cloud_record(id, account, slug, arn, active=True, name="ignored-name"):
    return {"id": id, "name": name, "slug": slug, "is_active": active, "created": "2026-01-02T03:04:05Z",
            "cloud_account": account, "assume_role_arn": arn}


@pytest.fixture
def identity():
    with FakeIdentity() as idp:
        yield idp


@pytest.fixture
def signed_in(kestro, platform, identity):
    kestro.env["KESTRO_JWKS_URL"] = identity.jwks_url
    kestro.write_settings(f"token: {identity.bearer()}\nuserid: user-1\n")
    os.chmod(kestro.settings_file, 0o600)
    return kestro


# ---- the gate ----------------------------------------------------------------

@pytest.mark.parametrize("args", [
    ("env", "create", "--name", "x"), ("env", "enable", "--slug", "x"), ("env", "disable", "--slug", "x", "--y"),
    ("env", "ls"), ("clouds", "ls"),
    ("env", "create"),  # the gate comes before the missing name
])
def test_gate_refuses_without_a_token(kestro, platform, args):
    r = kestro.run(*args)
    assert r.returncode == 1
    assert out(r) == NO_IDENTITY
    assert err(r) == ""
    assert platform.snapshot() == []


# ---- env create --------------------------------------------------------------

def test_create_sends_name_and_default(signed_in, platform):
    platform.script("POST", "/environment", 200, env_record(id="e-9", name="staging"))
    r = signed_in.run("env", "create", "--name", "staging", "--default", "ignored-arg")
    assert r.returncode == 0, err(r)
    assert out(r) == " creating environment...\n✓ `staging` environment created successfully with ID: e-9\n"
    assert platform.last("POST", "/environment").json() == {"default": True, "name": "staging"}


def test_create_without_name_sends_nothing(signed_in, platform):
    r = signed_in.run("env", "create", "--default")
    assert r.returncode == 1
    assert out(r) == "Creation failed, please provide an environment name by using --name\n"
    assert platform.calls("POST", "/environment") == []


def test_create_failure_is_returned_as_error(signed_in, platform):
    platform.script("POST", "/environment", 409, platform_error(409, "Conflict", "name taken"))
    r = signed_in.run("env", "create", "--name", "staging")
    assert r.returncode == 1
    assert out(r) == " creating environment...\n"
    assert err(r).startswith("Error: ☓ failed to create environment: StatusCode: 409, Error: Conflict, "
                             "Message: name taken\n\n")


# ---- env enable --------------------------------------------------------------

@pytest.mark.parametrize("args,sent,answer,shown", [
    (("--slug", "dev"), {"slug": "dev"}, env_record(name="Dev env", slug="dev"), "Dev env"),
    (("--id", "e-2"), {"id": "e-2"}, env_record(name="", slug="dev"), "dev"),
    (("--slug", "dev", "--id", "e-2"), {"slug": "dev", "id": "e-2"}, env_record(name="", slug="dev"), "dev"),
], ids=["slug", "id-empty-name-shows-slug", "both-sent"])
def test_enable(signed_in, platform, args, sent, answer, shown):
    platform.script("PUT", "/environment", 200, answer)
    r = signed_in.run("env", "enable", *args)
    assert r.returncode == 0, err(r)
    assert out(r) == f" enabling environment...\n✓ `{shown}` environment is enabled\n"
    assert platform.last("PUT", "/environment").json() == sent


def test_enable_needs_slug_or_id(signed_in, platform):
    r = signed_in.run("env", "enable")
    assert r.returncode == 1
    assert out(r) == NEED_ID
    assert platform.calls("PUT", "/environment") == []


def test_enable_failure_is_printed(signed_in, platform):
    platform.script("PUT", "/environment", 404, platform_error(404, "Not Found", "no such environment"))
    r = signed_in.run("env", "enable", "--slug", "nope")
    assert r.returncode == 1
    assert out(r) == (" enabling environment...\n☓ failed to enable environment: StatusCode: 404, Error: Not Found, "
                      "Message: no such environment\n")
    assert err(r) == ""


# ---- env disable -------------------------------------------------------------

@pytest.mark.parametrize("args", [(), ("--slug", "dev", "--id", "e-2")], ids=["neither", "both"])
def test_disable_needs_exactly_one_of_slug_and_id(signed_in, platform, args):
    r = signed_in.run("env", "disable", *args, input="y\n")
    assert r.returncode == 1
    assert out(r) == NEED_ID
    assert platform.calls("DELETE", "/environment") == []


@pytest.mark.parametrize("answer,confirmed", [
    ("y\n", True), ("  Y  \n", True), ("Y", True),
    ("yes\n", False), ("\n", False), ("", False), ("n\n", False),
], ids=["y", "spaced-Y", "Y-no-newline", "yes", "empty", "end-of-input", "n"])
def test_disable_confirmation(signed_in, platform, answer, confirmed):
    platform.script("DELETE", "/environment", 200, env_record(name="", slug="dev", active=False))
    r = signed_in.run("env", "disable", "--slug", "dev", input=answer)
    # Aborted, nothing was disabled: the run fails.
    assert r.returncode == (0 if confirmed else 1), err(r)
    if confirmed:
        assert out(r) == DISABLE_QUESTION + " disabling environment...\n✓ `dev` environment is disabled\n"
        assert platform.last("DELETE", "/environment").json() == {"slug": "dev"}
    else:
        assert out(r) == DISABLE_QUESTION + "☓ operation aborted\n"
        assert platform.calls("DELETE", "/environment") == []


def test_disable_with_y_flag_skips_the_question(signed_in, platform):
    platform.script("DELETE", "/environment", 200, env_record(name="Dev", slug="dev"))
    r = signed_in.run("env", "disable", "--id", "e-2", "--y")
    assert r.returncode == 0, err(r)
    assert out(r) == " disabling environment...\n✓ `Dev` environment is disabled\n"
    assert platform.last("DELETE", "/environment").json() == {"id": "e-2"}


def test_disable_y_has_no_short_form(signed_in, platform):
    r = signed_in.run("env", "disable", "--slug", "dev", "-y")
    assert r.returncode == 1
    assert err(r).startswith("Error: unknown shorthand flag: 'y' in -y\n")
    assert platform.snapshot() == []


def test_disable_failure_is_printed(signed_in, platform):
    platform.script("DELETE", "/environment", 500, platform_error(500, "Internal Server Error", "boom"))
    r = signed_in.run("env", "disable", "--slug", "dev", "--y")
    assert r.returncode == 1
    assert out(r) == (" disabling environment...\n☓ failed to disable environment: StatusCode: 500, "
                      "Error: Internal Server Error, Message: boom\n")


# ---- the lists ---------------------------------------------------------------

TWO_ENVS = [env_record("a1", "prod", "prod", default=True, active=True, cloud="123"),
            env_record("b22", "dev", "dev", default=False, active=False, cloud="")]
TWO_ENVS_TABLE = ("total 2\n"
                  "a1    prod   123   prod   [DEFAULT]\n"
                  "b22   dev          dev    [INACTIVE]\n"
                  "\n")


@pytest.mark.parametrize("records,table", [
    (TWO_ENVS, TWO_ENVS_TABLE),
    ([], "total 0\n\n"),
    # A default environment that is inactive is shown as the default.
    ([env_record("x", "n", "s", default=True, active=False, cloud="c")], "total 1\nx   n   c   s   [DEFAULT]\n\n"),
    # Widths count bytes (ø is two), padding counts characters.
    ([env_record("1", "prød", "p", active=True, cloud="9"), env_record("2", "dev", "d", active=True, cloud="9")],
     "total 2\n1   prød    9   p   \n2   dev     9   d   \n\n"),
], ids=["example", "empty", "default-inactive", "utf8"])
def test_env_ls_table(signed_in, platform, records, table):
    platform.script("GET", "/environments", 200, records)
    r = signed_in.run("env", "ls")
    assert r.returncode == 0, err(r)
    assert r.stdout == table.encode()
    assert platform.last("GET", "/environments").path == "/api/v1/environments"


@pytest.mark.parametrize("flag,query", [("--all", "?all=true"), ("-a", "?all=true"), ("-a=true", "?all=true"),
                                        ("--all=true", "?all=true"), ("-a=false", ""), ("--all=false", "")])
def test_env_ls_all(signed_in, platform, flag, query):
    platform.script("GET", "/environments", 200, [])
    r = signed_in.run("env", "ls", flag)
    assert r.returncode == 0, err(r)
    assert platform.last("GET", "/environments").path == "/api/v1/environments" + query


def test_env_ls_failure_is_returned_as_error(signed_in, platform):
    platform.script("GET", "/environments", 502, platform_error(502, "Bad Gateway", "upstream down"))
    r = signed_in.run("env", "ls")
    assert r.returncode == 1
    assert out(r) == ""
    assert err(r).startswith("Error: ☓ failed to list environments: StatusCode: 502, Error: Bad Gateway, "
                             "Message: upstream down\n\n")


def test_clouds_ls_table(signed_in, platform):
    platform.script("GET", "/clouds", 200, [
        cloud_record("c1", "111122223333", "aws-main", "arn:aws:iam::111122223333:role/kestro"),
        cloud_record("c22", "4444", "old", "", active=False),
    ])
    r = signed_in.run("clouds", "ls")
    assert r.returncode == 0, err(r)
    assert r.stdout == ("total 2\n"
                        "c1    111122223333   aws-main   arn:aws:iam::111122223333:role/kestro   \n"
                        "c22   4444           old                                                [INACTIVE]\n"
                        "\n").encode()
    assert "ignored-name" not in out(r)


@pytest.mark.parametrize("flag,path", [(None, "/api/v1/clouds"), ("--all", "/api/v1/clouds?all=true"),
                                       ("-a", "/api/v1/clouds?all=true")])
def test_clouds_ls_all(signed_in, platform, flag, path):
    platform.script("GET", "/clouds", 200, [])
    r = signed_in.run("clouds", "ls", *([flag] if flag else []))
    assert r.returncode == 0
    assert out(r) == "total 0\n\n"
    assert platform.last("GET", "/clouds").path == path


def test_clouds_ls_failure_is_printed(signed_in, platform):
    platform.script("GET", "/clouds", 500, platform_error(500, "Internal Server Error", "boom"))
    r = signed_in.run("clouds", "ls")
    assert r.returncode == 1
    assert out(r) == "☓ failed to list clouds: StatusCode: 500, Error: Internal Server Error, Message: boom\n"


# ---- groups and help ---------------------------------------------------------

@pytest.mark.parametrize("group,subs", [("env", ["create", "disable", "enable", "ls"]), ("clouds", ["ls"])])
def test_group_alone_prints_its_help(kestro, group, subs):
    r = kestro.run(group)
    assert r.returncode == 0
    text = out(r)
    for s in subs:
        assert f"  {s} " in text
    r = kestro.run(group, "no-such-word")
    assert (r.returncode, out(r)) == (1, "")
    assert err(r).startswith(f'Error: unknown command "no-such-word" for "kestro {group}"\n')


def test_disable_help_lists_y_without_short_letter(kestro):
    text = out(kestro.run("env", "create", "--help")) + out(kestro.run("env", "disable", "--help"))
    assert "      --y " in text
    assert "aren\u2019t mention explicitly the environment" in text


# ---- on a terminal -----------------------------------------------------------

@pytest.mark.not_under_wine(WINE_CONSOLE)
def test_spinner_is_erased_before_the_outcome_on_a_terminal(signed_in, platform):
    platform.script("POST", "/environment", 200, env_record(id="e-9", name="staging"))
    child = pexpect.spawn(signed_in.binary, ["env", "create", "--name", "staging"], env=dict(signed_in.env, TERM="xterm"),
                          cwd=str(signed_in.home), timeout=20)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    text = child.before.decode("utf-8", "replace")
    assert "\x1b[?25l" in text
    assert text.endswith("\x1b[?25h✓ `staging` environment created successfully with ID: e-9\r\n"), repr(text)
