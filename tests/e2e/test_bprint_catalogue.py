"""`bprint search`, `view` and `status`: the catalogue's answers as tables and
texts, byte for byte."""

import pytest

from bprint_support import signed_in  # noqa: F401
from conftest import err, out
from fakes.platform import platform_error

GATE = "Can't determine user identity. Use `kestro login` to associate CLI with an identity.\n"

PACKAGES = [
    {"name": "postgres", "version": "1.2.0", "url": "https://hub.example/postgres", "created": "2024-01-02",
     "verified_at": "2024-01-03", "downloads": 7},
    {"name": "pgadmin", "version": "10.0.1", "url": "https://hub.example/pgadmin-long", "created": "2024-11-30",
     "verified_at": "", "downloads": 1234},
]


def test_search_prints_table(kestro, signed_in):
    signed_in.script("POST", "/package/search", 200, {"packages": PACKAGES, "results": 2, "total": 40})
    r = kestro.run("bprint", "search", "-q", "pg")
    assert r.returncode == 0, r
    assert out(r) == (
        "total 2\n"
        "1.2.0    postgres   7      2024-01-02   https://hub.example/postgres       \n"
        "10.0.1   pgadmin    1234   2024-11-30   https://hub.example/pgadmin-long   \n"
        "\n"
    )
    assert signed_in.last("POST", "/package/search").json() == {"query": "pg", "sort": "desc"}


def test_search_pads_in_characters_after_measuring_bytes(kestro, signed_in):
    pk = [{"name": "caf\u00e9", "version": "1.0.0", "url": "u", "created": "c", "downloads": 0},
          {"name": "tea", "version": "2.0.0", "url": "u", "created": "c", "downloads": 10}]
    signed_in.script("POST", "/package/search", 200, {"packages": pk, "results": 2, "total": 2})
    r = kestro.run("blueprint", "search", "--query", " spaced query ")
    assert r.returncode == 0, r
    # "café" is 5 bytes: the column is 8 wide, and "café" (4 characters) gets 4 spaces.
    assert out(r) == ("total 2\n"
                      "1.0.0   caf\u00e9    0    c   u   \n"
                      "2.0.0   tea     10   c   u   \n"
                      "\n")
    assert signed_in.last("POST", "/package/search").json()["query"] == " spaced query "


@pytest.mark.parametrize("answer", [
    {"packages": PACKAGES, "results": 0, "total": 2},
    {"packages": [], "results": 5, "total": 5},
    {},
])
def test_search_without_results(kestro, signed_in, answer):
    signed_in.script("POST", "/package/search", 200, answer)
    r = kestro.run("bprint", "search", "-q", "zzz")
    assert r.returncode == 0, r
    assert out(r) == "not results\n"


def test_search_failure_is_printed(kestro, signed_in):
    signed_in.script("POST", "/package/search", 503, platform_error(503, "Service Unavailable", "later"))
    r = kestro.run("bprint", "search", "-q", "pg")
    assert r.returncode == 1, r
    assert out(r) == "Error get packages from backend: StatusCode: 503, Error: Service Unavailable, Message: later\n"


def test_search_without_query_prints_its_help_after_the_gate(kestro, signed_in):
    r = kestro.run("bprint", "search")
    # Nothing was searched: the help, and a failed run.
    assert r.returncode == 1, r
    text = out(r)
    assert text.startswith("Conduct a blueprint search\n\nProvide a search query to find blueprints that match the query.")
    assert "-q, --query" in text
    assert signed_in.calls() == []


def test_search_and_status_stop_at_the_gate(kestro, platform):
    for args in (["search", "-q", "pg"], ["search"], ["status", "pg"]):
        r = kestro.run("bprint", *args)
        assert r.returncode == 1, r
        assert out(r) == GATE
    assert platform.calls() == []


# ---- view -----------------------------------------------------------------------

VERSIONS = {
    "package_info": PACKAGES[0],
    "versions": [
        {"version": "1.0.0", "downloads": 3, "created": "2024-01-01"},
        {"version": "1.2.0-rc1", "downloads": 12345, "created": "2024-02-01T10:00:00Z"},
        {"version": "1.2.0", "downloads": 0, "created": "2024-03-01"},
    ],
}


def test_view_lists_all_versions_even_for_a_versioned_reference(kestro, signed_in):
    signed_in.script("GET", "/package/versions", 200, VERSIONS)
    r = kestro.run("bprint", "view", "postgres@1.0.0")
    assert r.returncode == 0, r
    assert out(r) == (
        "total 3\n"
        "1.0.0       3       2024-01-01             \n"
        "1.2.0-rc1   12345   2024-02-01T10:00:00Z   \n"
        "1.2.0       0       2024-03-01             \n"
        "\n"
    )
    assert signed_in.last("GET", "/package/versions").path.endswith("/package/versions?package=postgres")


def test_view_without_versions(kestro, signed_in):
    signed_in.script("GET", "/package/versions", 200, {"package_info": PACKAGES[0], "versions": []})
    r = kestro.run("bprint", "view", "postgres")
    assert r.returncode == 0, r
    assert out(r) == "total 0\n\n"


def test_view_failures_are_returned(kestro, signed_in):
    signed_in.script("GET", "/package/versions", 404, platform_error(404, "Not Found", "no such package"))
    r = kestro.run("bprint", "view", "nope")
    assert r.returncode == 1
    assert out(r) == ""
    assert err(r).startswith(
        "Error: failed to fetch package versions: StatusCode: 404, Error: Not Found, Message: no such package\n")


def test_view_without_token(kestro, platform):
    r = kestro.run("bprint", "view", "postgres")
    assert r.returncode == 1
    assert err(r).startswith("Error: Token is not valid: ")
    assert platform.calls() == []


# ---- status ---------------------------------------------------------------------


@pytest.mark.parametrize("answer, shown", [
    ({"version": "1.2.0", "inUse": True, "downloaded": False},
     "  Version: 1.2.0\n  In use: true\n  Downloaded: false\n"),
    ({"version": "", "inUse": True, "downloaded": True}, "  Downloaded: true\n"),
    ({}, "  Downloaded: false\n"),
])
def test_status_prints_installation_info(kestro, signed_in, answer, shown):
    signed_in.script("POST", "/package/status", 200, answer)
    r = kestro.run("bprint", "status", "postgres@1.2.0", "ignored")
    assert r.returncode == 0, r
    assert out(r) == "\nInformation about `postgres@1.2.0`.\n" + shown
    assert signed_in.last("POST", "/package/status").json() == {"package": "postgres@1.2.0"}


def test_status_failure_is_printed(kestro, signed_in):
    signed_in.script("POST", "/package/status", 500, platform_error(500, "Internal Server Error", "boom"))
    r = kestro.run("bprint", "status", "pg")
    assert r.returncode == 1, r
    assert out(r) == ("Failed to get status for `pg`. Ended with error: "
                      "StatusCode: 500, Error: Internal Server Error, Message: boom.\n")


def test_status_without_argument_asks_for_one_before_the_gate(kestro, platform):
    r = kestro.run("bprint", "status")
    assert r.returncode == 1, r
    assert out(r) == "Please provide a package name to get status.\n"
    assert platform.calls() == []
