"""The sign-in gate in front of the platform commands, seen through
`kestro env ls`: a valid token passes silently, a missing one is refused with
a usage event (and the run fails), an expired one offers a new sign-in that
the command then waits for."""


import pytest

from conftest import err, free_port, out

NO_IDENTITY = "Can't determine user identity. Use `kestro login` to associate CLI with an identity.\n"
EXPIRED_QUESTION = "Your access token expired. Do you want to refresh it? [Yn] "
HANDOFF_BROWSER = str(__import__("pathlib").Path(__file__).parent / "fakes" / "handoff_browser.py")


def env_requests(platform):
    return [r for r in platform.snapshot() if r.path.startswith("/api/v1/environments")]


@pytest.fixture
def gated(kestro, platform, identity, webapp, mixpanel):
    kestro.env["KESTRO_MIXPANEL_API_URL"] = mixpanel.url
    kestro.port = free_port()
    platform.script("GET", "/environments", 200, [])
    return kestro


def settings_with(kestro, token, telemetry=True):
    kestro.write_settings(f'token: {token}\nuserid: user-1\nport: "{kestro.port}"\n'
                          f"telemetry: {'true' if telemetry else 'false'}\n")


def commands_of(mixpanel):
    return [(e["properties"]["command"], e["properties"].get("error")) for e in mixpanel.events()]


def test_valid_token_passes_silently(gated, identity, platform, mixpanel):
    bearer = identity.bearer()
    settings_with(gated, bearer)
    r = gated.run("env", "ls")
    assert r.returncode == 0, err(r)
    assert out(r) == "total 0\n\n"
    [req] = env_requests(platform)
    assert req.headers["Authorization"] == bearer
    assert commands_of(mixpanel) == [("kestro environment ls", None)]


def test_missing_token_is_refused_with_an_event(gated, platform, mixpanel):
    gated.write_settings("telemetry: true\n")
    r = gated.run("env", "ls")
    assert (r.returncode, out(r), err(r)) == (1, NO_IDENTITY, "")
    assert env_requests(platform) == []
    assert commands_of(mixpanel) == [("kestro environment ls", "Unable to locate access token."),
                                     ("kestro environment ls", None)]


def test_token_of_another_key_is_refused(gated, identity, platform):
    settings_with(gated, identity.bearer(key=identity.other_key), telemetry=False)
    r = gated.run("env", "ls")
    assert (r.returncode, out(r)) == (1, NO_IDENTITY)
    assert env_requests(platform) == []


@pytest.mark.parametrize("answer", ["yes\n", "n\n", "N\n"])
def test_expired_token_declined(gated, identity, platform, webapp, answer):
    settings_with(gated, identity.bearer(exp=-1), telemetry=False)
    with open(gated.settings_file, "a") as f:
        f.write("log: true\n")
    r = gated.run("env", "ls", input=answer, env={"BROWSER": HANDOFF_BROWSER})
    assert (r.returncode, out(r)) == (1, EXPIRED_QUESTION)
    assert env_requests(platform) == []
    assert webapp.sign_in_requests() == []
    records = [line for line in gated.log_file.read_text().splitlines() if "AuthMiddleware" in line]
    assert len(records) == 1 and "aborted" in records[0]


@pytest.mark.parametrize("answer", ["\n", "y\n"])
def test_expired_token_signs_in_and_the_command_continues(gated, identity, platform, webapp, answer):
    settings_with(gated, identity.bearer(exp=-1), telemetry=False)
    fresh = identity.bearer(sub="user-2")
    webapp.authorization = fresh
    r = gated.run("env", "ls", input=answer, env={"BROWSER": HANDOFF_BROWSER}, timeout=60)
    assert r.returncode == 0, err(r)
    assert out(r) == EXPIRED_QUESTION + "Logged in successfully\ntotal 0\n\n"
    [req] = env_requests(platform)
    assert req.headers["Authorization"] == fresh, "the request carries the token of this run's sign-in"
    assert webapp.sign_in_requests()[0].path == f"/cli-sign-in?port={gated.port}"
