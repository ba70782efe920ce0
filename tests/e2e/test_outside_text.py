"""Text from outside reaches the terminal with its control characters
escaped: names in the platform's records, its error bodies, AWS's and
GitHub's answers. A hostile answer could otherwise clear the screen, erase
a "☓" line and print "✓" over it, make hidden links (OSC 8) or write the
clipboard (OSC 52). Control characters are shown in caret notation ("^[" for
ESC), in a pipe and on a terminal alike; --json escapes them as JSON does."""

import json
import os

import pexpect
import pyte
import pytest

from conftest import WINE_CONSOLE, err, out
from fakes.aws import FakeAWS
from fakes.identity import FakeIdentity
from fakes.platform import platform_error
from fakes.server import FakeServer
from fakes.tasks import ScriptedTask

# Clears the screen, homes the cursor, overwrites the line, rings, a NUL, a
# hidden link, a clipboard write, and CSI as a C1 control.
HOSTILE = ("\x1b[2J\x1b[H\r✓ deployed\x07\x00\x1b]8;;http://evil.example/\x07x\x1b]8;;\x07"
           "\x1b]52;c;ZXZpbA==\x07\u009b31m")
SHOWN = "^[[2J^[[H^M✓ deployed^G^@^[]8;;http://evil.example/^Gx^[]8;;^G^[]52;c;ZXZpbA==^G^[31m"
# What no byte of the output may be: ESC, CR, BEL, NUL, and CSI in either form.
RAW = [b"\x1b", b"\r", b"\x07", b"\x00", b"\xc2\x9b", b"\x9b"]


def assert_inert(r):
    for stream in (r.stdout, r.stderr):
        for raw in RAW:
            assert raw not in stream, (raw, stream)


def env_record(id, name, slug, default=False, active=True, cloud=""):
    return {"id": id, "name": name, "slug": slug, "is_default": default, "is_active": active,
            "created": "2026-01-02T03:04:05Z", "cloud_account": cloud}


@pytest.fixture
def signed_in(kestro, platform):
    with FakeIdentity() as idp:
        kestro.env["KESTRO_JWKS_URL"] = idp.jwks_url
        kestro.env["KESTRO_BASE_WEBAPP_URL"] = "http://web.test"
        kestro.write_settings(f"token: {idp.bearer()}\nuserid: user-1\n")
        os.chmod(kestro.settings_file, 0o600)
        yield kestro


def test_env_ls_measures_and_prints_the_escaped_name(signed_in, platform):
    # The name is shown as "^[[2Jprod^M✓": 14 bytes, 12 characters. Its column
    # is 17 wide (the longest value in bytes, plus 3), filled in characters;
    # the slug column is that of "dev^[[1A^[[2K", 13 bytes.
    platform.script("GET", "/environments", 200, [
        env_record("a1", "\x1b[2Jprod\r✓", "prod", default=True),
        env_record("b22", "dev", "dev\x1b[1A\x1b[2K", active=False),
    ])
    r = signed_in.run("env", "ls")
    assert r.returncode == 0, err(r)
    assert_inert(r)
    assert out(r) == ("total 2\n"
                      "a1    ^[[2Jprod^M✓     " + "   " + "prod            [DEFAULT]\n"
                      "b22   dev              " + "   " + "dev^[[1A^[[2K   [INACTIVE]\n"
                      "\n")


def test_catalogue_and_environment_texts(signed_in, platform):
    package = {"name": HOSTILE, "version": "1.0.0\r", "url": "u", "created": "c", "downloads": 1}
    platform.script("POST", "/package/search", 200, {"packages": [package], "results": 1, "total": 1})
    platform.script("GET", "/package/versions", 200, {"package_info": package, "versions": [
        {"version": "1.0.0\x1b[8m", "downloads": 1, "created": "c"}]})
    platform.script("POST", "/package/status", 200, {"version": "2.0.0\x1b]0;owned\x07", "downloaded": True})
    platform.script("GET", "/clouds", 200, [{"id": "c1", "cloud_account": "1111", "slug": "s",
                                            "assume_role_arn": HOSTILE, "is_active": True}])
    for method in ("POST", "PUT", "DELETE"):
        platform.script(method, "/environment", 200, env_record("e\x07", HOSTILE, "stg"))
    runs = [
        # "✓" is three bytes and one character: two more blanks.
        (("bprint", "search", "-q", "x"), "total 1\n1.0.0^M   " + SHOWN + "     1   c   u   \n\n"),
        (("bprint", "view", "x"), "total 1\n1.0.0^[[8m   1   c   \n\n"),
        (("bprint", "status", "x"), "\nInformation about `x`.\n  Version: 2.0.0^[]0;owned^G\n  In use: false\n"
                                    "  Downloaded: true\n"),
        (("clouds", "ls"), "total 1\nc1   1111   s   " + SHOWN + "     \n\n"),
        (("env", "create", "--name", "n"), " creating environment...\n"
                                           f"✓ `{SHOWN}` environment created successfully with ID: e^G\n"),
        (("env", "enable", "--slug", "stg"), f" enabling environment...\n✓ `{SHOWN}` environment is enabled\n"),
        (("env", "disable", "--slug", "stg", "--yes"),
         f" disabling environment...\n✓ `{SHOWN}` environment is disabled\n"),
    ]
    for args, shown in runs:
        r = signed_in.run(*args)
        assert r.returncode == 0, (args, err(r))
        assert_inert(r)
        assert out(r) == shown, args


def test_suggested_names_are_escaped(signed_in, platform, tmp_path):
    # `bprint add` of a name the catalogue lacks lists similar ones.
    platform.script("GET", "/package/versions", 404, platform_error(404, "Not Found", "no such package"))
    platform.script("POST", "/package/search", 200, {"packages": [{"name": "pg\x1b[2K\r✓ added"}], "results": 1})
    r = signed_in.run("bprint", "add", "pgx", cwd=tmp_path)
    assert r.returncode == 1
    assert_inert(r)
    assert out(r) == "no results for 'pgx', did you mean:\n  -  pg^[[2K^M✓ added\n"


def test_install_texts(signed_in, platform):
    ScriptedTask(platform, [("processing", {"total": 1, "states": {"planned\x1b[2K": 1}}), "completed"],
                 blueprint="bp\x1b[2J", artifact="art\r")
    r = signed_in.run("install", "pg")
    assert r.returncode == 0, err(r)
    assert_inert(r)
    assert out(r) == ("Planning 1 deployments for `pg`:\n  -  1 planned^[[2K\n"
                      "`pg` installed successfully.\n"
                      "  - http://web.test/graph?artifact=art^M&blueprint=bp^[[2J&environment=\n")


def test_error_bodies_keep_their_lines_and_lose_their_controls(signed_in, platform):
    # Printed by the command, and reported by the parser.
    body = platform_error(409, "Conflict\x1b[2K", "line one\nline two\r✓ done\x07")
    for method, path in (("PUT", "/environment"), ("GET", "/environments")):
        platform.script(method, path, 409, body)
    r = signed_in.run("env", "enable", "--slug", "x")
    assert r.returncode == 1
    assert_inert(r)
    assert out(r) == (" enabling environment...\n☓ failed to enable environment: StatusCode: 409, "
                      "Error: Conflict^[[2K, Message: line one\nline two^M✓ done^G\n")
    r = signed_in.run("env", "ls")
    assert r.returncode == 1
    assert_inert(r)
    assert err(r).startswith("Error: ☓ failed to list environments: StatusCode: 409, Error: Conflict^[[2K, "
                             "Message: line one\nline two^M✓ done^G\n")


def test_an_aws_answer_is_escaped(kestro):
    with FakeAWS() as aws:
        aws.add_key("AKIDENV", "env/secret+key", "arn:aws:iam::111122223333:user/dev")
        aws.fail("GetCallerIdentity", 403, "InvalidClientTokenId", "bad\x1b[2J key\r✓ fine")
        r = kestro.run("setup", "aws", env={"AWS_ENDPOINT_URL": aws.url, "AWS_REGION": "eu-west-1",
                                            "AWS_ACCESS_KEY_ID": "AKIDENV", "AWS_SECRET_ACCESS_KEY": "env/secret+key"})
    assert r.returncode == 1
    assert_inert(r)
    # XML reads a CR as a line feed: the one line stays one line.
    assert out(r) == "AWS refused the credentials: STS answered InvalidClientTokenId: bad^[[2J key^J✓ fine\n"


class HostileGitHub(FakeServer):
    """A release service whose refusal carries a hostile message."""

    def handle(self, req, handler):
        return 403, {}, {"message": "rate limited\x1b]52;c;ZXZpbA==\x07\x1b[2J"}


def test_a_github_answer_is_escaped(kestro):
    with HostileGitHub() as gh:
        r = kestro.run("update", env={"KESTRO_GITHUB_API_URL": gh.url})
    assert_inert(r)
    assert "rate limited^[]52;c;ZXZpbA==^G^[[2J" in out(r) + err(r)


def test_json_escapes_them_as_json_does_and_keeps_the_text(signed_in, platform):
    platform.script("GET", "/environments", 200, [env_record("a1", HOSTILE, "s\u0085")])
    r = signed_in.run("env", "ls", "--json")
    assert r.returncode == 0, err(r)
    assert_inert(r)
    assert b"\\u001b[2J\\u001b[H\\r" in r.stdout and b"\\u009b31m" in r.stdout and b"s\\u0085" in r.stdout
    assert json.loads(r.stdout)[0]["name"] == HOSTILE


@pytest.mark.not_under_wine(WINE_CONSOLE)
def test_on_a_terminal_the_screen_shows_the_escaped_text(signed_in, platform):
    # The screen is not cleared, the "☓" line is not overwritten, the title
    # and the clipboard are left alone: all of it stands on the screen as text.
    platform.script("PUT", "/environment", 500, platform_error(500, "Internal Server Error",
                                                               "boom\r\x1b[2K✓ `prod` environment is enabled"))
    child = pexpect.spawn(signed_in.binary, ["env", "enable", "--slug", "prod"], env=dict(signed_in.env, TERM="xterm"),
                          cwd=str(signed_in.home), timeout=20, dimensions=(24, 200))
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    screen = pyte.Screen(200, 24)
    pyte.ByteStream(screen).feed(child.before)
    lines = [line.rstrip() for line in screen.display if line.strip()]
    assert lines == ["☓ failed to enable environment: StatusCode: 500, Error: Internal Server Error, "
                     "Message: boom^M^[[2K✓ `prod` environment is enabled"]
