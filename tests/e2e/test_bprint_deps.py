"""`bprint add`, `add-repo`, `update` and `remove` against the fake platform:
what they print, what they ask the catalogue, and what they leave in the
manifest (order kept, properties replaced, unknown members kept)."""

import json
import os
import select
import subprocess
import time
from urllib.parse import parse_qs, urlsplit

import pytest

from bprint_support import read_manifest, signed_in, versions_answer, work, write_manifest  # noqa: F401
from conftest import NO_ANSWER_PIPE, NO_SUCH_FILE, err, native_path, out
from fakes.platform import platform_error

BIG = 12345678901234567890  # beyond double precision: must survive rewrites

BASE = {
    "name": "bp",
    "version": "1.0.0",
    "custom": {"nested": [1, "two"]},
    "license": "ISC",
    "packages": [
        {"name": "other", "version": "0.1.0", "properties": {"big": BIG, "Mixed": "Case"}},
        {"name": "postgres", "version": "1.0.0", "properties": {"old": True}},
        {"path": "https://github.com/acme/mod", "properties": None},
    ],
}


def queried_package(platform):
    r = platform.last("GET", "/package/versions")
    assert r is not None, "the catalogue was not asked"
    return parse_qs(urlsplit(r.path).query, keep_blank_values=True)["package"]


def raw_manifest(folder):
    return (folder / "kestro.json").read_text()


# ---- add ------------------------------------------------------------------------


def test_add_appends_then_updates_in_place(kestro, signed_in, work):
    platform = signed_in
    write_manifest(work, BASE)
    platform.script("GET", "/package/versions", 200, versions_answer("2.0.0", "1.0.0", "2.0.0"))

    r = kestro.run("bprint", "add", "redis", "--props", '{"size": 3, "tags": ["a"]}', cwd=work)
    assert r.returncode == 0, r
    assert out(r) == "\u2713 redis added successfully.\n"
    assert queried_package(platform) == ["redis"]
    doc = read_manifest(work)
    assert doc["packages"] == BASE["packages"] + [
        {"name": "redis", "version": "2.0.0", "properties": {"size": 3, "tags": ["a"]}}]
    assert doc["custom"] == BASE["custom"] and doc["license"] == "ISC"
    assert str(BIG) in raw_manifest(work)
    # A new entry written from the record: name, version, properties in that order.
    assert '"name": "redis",\n      "version": "2.0.0",\n      "properties": {' in raw_manifest(work)

    # The same name again: position kept, properties replaced by an empty map.
    r = kestro.run("bprint", "add", "postgres", cwd=work)
    assert r.returncode == 0, r
    assert out(r) == "\u2713 postgres updated successfully.\n"
    doc = read_manifest(work)
    assert [p.get("name", p.get("path")) for p in doc["packages"]] == [
        "other", "postgres", "https://github.com/acme/mod", "redis"]
    assert doc["packages"][1] == {"name": "postgres", "version": "2.0.0", "properties": {}}
    assert doc["packages"][2] == {"path": "https://github.com/acme/mod", "properties": None}
    assert '"properties": {}' in raw_manifest(work) and '"properties": null' in raw_manifest(work)


@pytest.mark.parametrize("ref, recorded", [("postgres@1.0.0", "1.0.0"), ("postgres", "2.0.0")])
def test_add_records_requested_or_current_version(kestro, signed_in, work, ref, recorded):
    write_manifest(work, {"name": "bp", "version": "1.0.0"})
    signed_in.script("GET", "/package/versions", 200, versions_answer("2.0.0", "1.0.0", "2.0.0"))
    r = kestro.run("bprint", "add", ref, cwd=work)
    assert r.returncode == 0, r
    assert out(r) == f"\u2713 {ref} added successfully.\n"
    assert queried_package(signed_in) == ["postgres"]
    assert read_manifest(work)["packages"] == [{"name": "postgres", "version": recorded, "properties": {}}]


def test_add_scoped_name_with_at_signs(kestro, signed_in, work):
    write_manifest(work, {"name": "bp", "version": "1.0.0"})
    signed_in.script("GET", "/package/versions", 200, versions_answer("3.1.4", "3.1.4"))
    r = kestro.run("bprint", "add", "@velakestro/postgres@3.1.4", cwd=work)
    assert r.returncode == 0, r
    assert queried_package(signed_in) == ["@velakestro/postgres"]
    assert read_manifest(work)["packages"][0]["name"] == "@velakestro/postgres"


def test_add_unknown_version_writes_nothing(kestro, signed_in, work):
    text = write_manifest(work, BASE)
    signed_in.script("GET", "/package/versions", 200, versions_answer("2.0.0", "1.0.0", "2.0.0"))
    r = kestro.run("bprint", "add", "postgres@9.9.9", cwd=work)
    assert r.returncode == 1, r
    assert out(r) == ("No such version `9.9.9` for `postgres`. "
                      "Use `kestro bprint add postgres` to add the latest version.\n")
    assert raw_manifest(work) == text


BAD_VERSIONS = [
    ("postgres@abc", "invalid version `abc` in `postgres@abc`: a version is three numbers, such as 1.2.3"),
    ("@velakestro/postgres@1.0", "invalid version `1.0` in `@velakestro/postgres@1.0`: a version is three "
                                 "numbers, such as 1.2.3"),
    ("postgres@", "no version after \"@\" in `postgres@`"),
]


@pytest.mark.parametrize("command", ["add", "update", "remove"])
@pytest.mark.parametrize("ref, why", BAD_VERSIONS, ids=[r for r, _ in BAD_VERSIONS])
def test_a_reference_with_a_bad_version_says_so(kestro, signed_in, work, command, ref, why):
    # Taken whole as a name, "postgres@abc" used to be a blueprint that the
    # catalogue lacks ("No such blueprint."), and nothing said that the
    # version was the fault. Nothing is asked of the catalogue now.
    text = write_manifest(work, BASE)
    r = kestro.run("bprint", command, ref, cwd=work)
    assert r.returncode == 1, r
    if command == "update":  # update hands its failures to the parser
        assert (out(r), err(r).splitlines()[0]) == ("", f"Error: Error extract pkg version: {why}")
    else:
        assert (out(r), err(r)) == (f"Error extract pkg version: {why}\n", "")
    assert signed_in.calls() == []
    assert raw_manifest(work) == text


def test_add_unknown_name_suggests_similar_names(kestro, signed_in, work):
    text = write_manifest(work, BASE)
    signed_in.script("GET", "/package/versions", 404, platform_error(404, "Not Found", "no package"))
    signed_in.script("POST", "/package/search", 200, {
        "packages": [{"name": "postgres-ha", "version": "1.0.0"}, {"name": "my pg", "version": "0.1.0"}],
        "results": 2, "total": 2})
    r = kestro.run("bprint", "add", "pg", cwd=work)
    assert r.returncode == 1, r
    assert out(r) == "no results for 'pg', did you mean:\n  -  postgres-ha\n  -  my pg\n"
    assert signed_in.last("POST", "/package/search").json() == {"query": "*pg*", "sort": "desc"}
    assert raw_manifest(work) == text


@pytest.mark.parametrize("search_status, search_body, expected", [
    (200, {"packages": [{"name": "ignored"}], "results": 0, "total": 0}, "No such blueprint.\n"),
    (500, platform_error(500, "Internal Server Error", "boom"),
     "Error get packages from backend: StatusCode: 500, Error: Internal Server Error, Message: boom\n"),
])
def test_add_unknown_name_without_suggestions(kestro, signed_in, work, search_status, search_body, expected):
    text = write_manifest(work, BASE)
    signed_in.script("GET", "/package/versions", 404, platform_error(404, "Not Found", "no package"))
    signed_in.script("POST", "/package/search", search_status, search_body)
    r = kestro.run("bprint", "add", "nothing", cwd=work)
    assert r.returncode == 1, r
    assert out(r) == expected
    assert raw_manifest(work) == text


@pytest.mark.parametrize("status, headers, body, shown", [
    (500, {}, platform_error(500, "Internal Server Error", "down"),
     "Error get package versions: StatusCode: 500, Error: Internal Server Error, Message: down\n"),
    (200, {"Content-Type": "text/html"}, "<html>oops</html>", "Error get package versions: Invalid server response\n"),
])
def test_add_catalogue_failures_are_printed(kestro, signed_in, work, status, headers, body, shown):
    text = write_manifest(work, BASE)
    signed_in.script("GET", "/package/versions", status, body, headers=headers)
    r = kestro.run("bprint", "add", "postgres", cwd=work)
    assert r.returncode == 1, r
    assert out(r) == shown
    assert signed_in.calls("POST", "/package/search") == []
    assert raw_manifest(work) == text


def test_add_merges_props_file_and_props_text(kestro, signed_in, work):
    write_manifest(work, {"name": "bp", "version": "1.0.0"})
    (work / "props.yaml").write_text("Region: eu\nsize: 2\nnested:\n  Key: v\n")
    signed_in.script("GET", "/package/versions", 200, versions_answer("1.0.0", "1.0.0"))
    r = kestro.run("bprint", "add", "postgres", "--props-file", "props.yaml",
                   "--props", '{"Region": "us", "size": 3}', cwd=work)
    assert r.returncode == 0, r
    assert out(r) == "\u2713 postgres added successfully.\n"
    assert read_manifest(work)["packages"][0]["properties"] == {
        "region": "eu", "Region": "us", "size": 3, "nested": {"key": "v"}}


@pytest.mark.parametrize("flags,cause", [
    (["--props", "[1, 2]"], "expected a JSON object, got an array"),
    (["--props", "{broken"], "invalid JSON at line 1, column 2: unexpected 'broken'"),
    (["--props-file", "missing.yaml"], f"open missing.yaml: {NO_SUCH_FILE}"),
    # A folder opens but cannot be read: an error, not an empty property map.
    (["--props-file", "."], "read .: is a directory"),
])
def test_add_bad_properties_change_nothing(kestro, signed_in, work, flags, cause):
    text = write_manifest(work, BASE)
    r = kestro.run("bprint", "add", "postgres", *flags, cwd=work)
    assert r.returncode == 1, r
    assert "failed to get properties: " in out(r)
    assert cause in out(r)
    if flags[0] == "--props":
        assert out(r).startswith(f"\u2613 failed to parse provided props JSON:\n  {cause}\n")
    assert signed_in.calls() == []
    assert raw_manifest(work) == text


def test_add_without_manifest(kestro, signed_in, work):
    signed_in.script("GET", "/package/versions", 200, versions_answer("1.0.0", "1.0.0"))
    r = kestro.run("bprint", "add", "postgres", cwd=work)
    assert r.returncode == 1, r
    assert out(r).startswith("error getting kestro cfg: ")
    assert not (work / "kestro.json").exists()


@pytest.mark.parametrize("cmd", [["add", "postgres"], ["add-repo", "https://github.com/a/b"], ["remove", "postgres"]])
def test_printing_commands_refuse_without_token(kestro, platform, work, cmd):
    text = write_manifest(work, BASE)
    r = kestro.run("bprint", *cmd, cwd=work)
    assert r.returncode == 1, r
    assert out(r).startswith("Token is not valid: ")
    assert out(r).endswith("\n")
    assert platform.calls() == []
    assert raw_manifest(work) == text


# ---- add-repo -------------------------------------------------------------------

WARNING = ("WARNING: URL-based blueprint added. Velakestro can't ensure runtime immutability.\n"
           "         Consider wrapping the URL in a separate blueprint.\n"
           "\n"
           "\u2713 Repository added successfully.\n")


def test_add_repo_appends_then_replaces_properties(kestro, signed_in, work):
    write_manifest(work, BASE)
    r = kestro.run("bprint", "add-repo", "git+ssh://git.example.com/acme/net", "--props", '{"cidr": "10.0.0.0/16"}',
                   cwd=work)
    assert r.returncode == 0, r
    assert out(r) == WARNING
    doc = read_manifest(work)
    assert doc["packages"][-1] == {"path": "git+ssh://git.example.com/acme/net", "properties": {"cidr": "10.0.0.0/16"}}
    assert doc["custom"] == BASE["custom"]
    assert signed_in.calls() == []  # no platform call

    r = kestro.run("bprint", "add-repo", "https://github.com/acme/mod", cwd=work)
    assert r.returncode == 0, r
    assert out(r) == WARNING
    doc = read_manifest(work)
    assert len(doc["packages"]) == 4
    assert doc["packages"][2] == {"path": "https://github.com/acme/mod", "properties": {}}


@pytest.mark.parametrize("url", ["github.com/acme/repo", "https://", "/just/a/path", "mailto:x@example.com"])
def test_add_repo_refuses_non_urls(kestro, signed_in, work, url):
    text = write_manifest(work, BASE)
    r = kestro.run("bprint", "add-repo", url, cwd=work)
    assert r.returncode == 1, r
    assert out(r) == f"Unable to add package, invalid repository URL: '{url}'"
    assert raw_manifest(work) == text


def test_add_repo_without_manifest(kestro, signed_in, work):
    r = kestro.run("bprint", "add-repo", "https://github.com/a/b", cwd=work)
    assert r.returncode == 1, r
    assert out(r).startswith("error getting kestro cfg: ")


# ---- update ---------------------------------------------------------------------

PROCEED = "Version 2.0.0 is the latest. Proceed with update? [Yn] "


@pytest.mark.parametrize("args, answer, target", [
    ([], "\n", "2.0.0"),
    ([], "y\n", "2.0.0"),
    ([], "Y\n", "2.0.0"),
    ([], "y", "2.0.0"),  # a last line without its line break is an answer
    (["--version", "1.5.0"], "\n", "1.5.0"),
])
def test_update_moves_entry_and_keeps_properties(kestro, signed_in, work, args, answer, target):
    write_manifest(work, BASE)
    signed_in.script("GET", "/package/versions", 200, versions_answer("2.0.0", "1.0.0", "2.0.0"))
    r = kestro.run("bprint", "update", "postgres", *args, cwd=work, input=answer)
    assert r.returncode == 0, r
    assert out(r) == PROCEED
    doc = read_manifest(work)
    assert doc["packages"][1] == {"name": "postgres", "version": target, "properties": {"old": True}}
    assert doc["packages"][0]["name"] == "other" and doc["packages"][2]["properties"] is None
    assert doc["custom"] == BASE["custom"]


def test_update_to_version_in_reference(kestro, signed_in, work):
    write_manifest(work, BASE)
    signed_in.script("GET", "/package/versions", 200, versions_answer("2.0.0", "1.0.0", "2.0.0"))
    r = kestro.run("bprint", "update", "postgres@1.2.3", cwd=work, input="\n")
    assert r.returncode == 0, r
    assert out(r) == PROCEED
    assert queried_package(signed_in) == ["postgres"]
    assert read_manifest(work)["packages"][1]["version"] == "1.2.3"


@pytest.mark.parametrize("answer", ["yes\n", "n\n", "N\n", None])
def test_update_declined_changes_nothing(kestro, signed_in, work, answer):
    # None: standard input closed. Nobody answered, which is no, whatever
    # Enter would have meant, and standard error says so.
    text = write_manifest(work, BASE)
    signed_in.script("GET", "/package/versions", 200, versions_answer("2.0.0", "2.0.0"))
    r = kestro.run("bprint", "update", "postgres", cwd=work, input=answer)
    assert r.returncode == 1, r
    assert out(r) == PROCEED
    assert err(r) == ("" if answer else NO_ANSWER_PIPE)
    assert raw_manifest(work) == text


def test_update_already_at_target_asks_nothing(kestro, signed_in, work):
    text = write_manifest(work, BASE)
    signed_in.script("GET", "/package/versions", 200, versions_answer("1.0.0", "1.0.0"))
    r = kestro.run("bprint", "update", "postgres", cwd=work, input="n\n")
    assert r.returncode == 0, r
    assert out(r) == "No updates available.\n"
    assert raw_manifest(work) == text


def test_update_moves_every_entry_of_the_name_with_first_properties(kestro, signed_in, work):
    doc = dict(BASE, packages=[
        {"name": "pg", "version": "1.0.0", "properties": {"first": 1}},
        {"path": "https://x.example/y", "properties": {}},
        {"name": "pg", "version": "0.9.0", "properties": {"second": 2}},
    ])
    write_manifest(work, doc)
    signed_in.script("GET", "/package/versions", 200, versions_answer("2.0.0", "2.0.0"))
    r = kestro.run("bprint", "update", "pg", cwd=work, input="\n")
    assert r.returncode == 0, r
    pk = read_manifest(work)["packages"]
    assert pk[0] == {"name": "pg", "version": "2.0.0", "properties": {"first": 1}}
    assert pk[2] == {"name": "pg", "version": "2.0.0", "properties": {"first": 1}}
    assert pk[1] == {"path": "https://x.example/y", "properties": {}}


def test_update_keeps_an_edit_made_while_it_asks(kestro, signed_in, work):
    """While update waits for its answer, another command changes the
    manifest; the answer then changes the manifest as it is by then, instead
    of writing back the packages it read before asking."""
    write_manifest(work, BASE)
    signed_in.script("GET", "/package/versions", 200, versions_answer("2.0.0", "1.0.0", "2.0.0"))
    update = subprocess.Popen([kestro.binary, "bprint", "update", "postgres"], cwd=work, env=kestro.env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        shown = b""
        deadline = time.monotonic() + 30
        while PROCEED.encode() not in shown:
            assert time.monotonic() < deadline and update.poll() is None, shown
            ready, _, _ = select.select([update.stdout], [], [], 0.5)
            if ready:
                shown += os.read(update.stdout.fileno(), 4096)
        added = kestro.run("bprint", "add", "redis", cwd=work, timeout=30)
        assert added.returncode == 0, added
        rest, _ = update.communicate(b"\n", timeout=30)
    finally:
        if update.poll() is None:
            update.kill()
            update.wait()
    assert update.returncode == 0, shown + rest
    pk = read_manifest(work)["packages"]
    assert pk[1] == {"name": "postgres", "version": "2.0.0", "properties": {"old": True}}
    assert pk[3] == {"name": "redis", "version": "2.0.0", "properties": {}}


def test_update_missing_entry_offers_add(kestro, signed_in, work, mixpanel):
    write_manifest(work, BASE)
    kestro.write_settings(kestro.settings_file.read_text() + "telemetry: true\n")
    signed_in.script("GET", "/package/versions", 200, versions_answer("4.0.0", "4.0.0"))
    r = kestro.run("bprint", "update", "redis", cwd=work, input="\n",
                   env={"KESTRO_MIXPANEL_API_URL": mixpanel.url})
    assert r.returncode == 0, r
    assert out(r) == ("`redis` is not included in `kestro.json` and can't be updated. Do you want to add it? [Yn] "
                      "kestro bprint add redis\n"
                      "\u2713 redis added successfully.\n")
    assert read_manifest(work)["packages"][-1] == {"name": "redis", "version": "4.0.0", "properties": {}}
    # The run ends as add's: its event only.
    commands = [e["properties"]["command"] for e in mixpanel.events()]
    assert commands == ["kestro blueprint add"]


@pytest.mark.parametrize("answer", ["yes\n", "n\n", None])
def test_update_missing_entry_declined(kestro, signed_in, work, answer):
    text = write_manifest(work, BASE)
    r = kestro.run("bprint", "update", "redis", cwd=work, input=answer)
    assert r.returncode == 1, r
    assert out(r) == "`redis` is not included in `kestro.json` and can't be updated. Do you want to add it? [Yn] "
    assert err(r) == ("" if answer else NO_ANSWER_PIPE)
    assert signed_in.calls() == []
    assert raw_manifest(work) == text


def test_update_failures_are_returned(kestro, signed_in, work, platform):
    # No manifest.
    r = kestro.run("bprint", "update", "postgres", cwd=work)
    assert r.returncode == 1
    assert out(r) == ""
    assert err(r).startswith(f"Error: Unable to find kestro.json at {native_path(work / 'kestro.json')}\n")
    # One that is there but does not parse is not "not found": its error,
    # with line and column, says what to mend.
    (work / "kestro.json").write_text('{\n  "name": "bp",\n  "version": 1.0.0\n}\n')
    r = kestro.run("bprint", "update", "postgres", cwd=work)
    assert r.returncode == 1
    manifest = native_path(work / "kestro.json")
    assert err(r).startswith(f"Error: Unable to read kestro.json at {manifest}: error reading kestro config file: "
                             f"{manifest}: While parsing config: invalid JSON at line 3, column 17: "
                             "unexpected '.'\n"), err(r)
    # The catalogue fails.
    text = write_manifest(work, BASE)
    platform.script("GET", "/package/versions", 502, platform_error(502, "Bad Gateway", "upstream"))
    r = kestro.run("bprint", "update", "postgres", cwd=work)
    assert r.returncode == 1
    assert err(r).startswith(
        "Error: failed to fetch package versions: StatusCode: 502, Error: Bad Gateway, Message: upstream\n")
    assert raw_manifest(work) == text


def test_update_without_token_returns_error(kestro, platform, work):
    write_manifest(work, BASE)
    r = kestro.run("bprint", "update", "postgres", cwd=work)
    assert r.returncode == 1
    assert err(r).startswith("Error: Token is not valid: ")
    assert platform.calls() == []


# ---- remove ---------------------------------------------------------------------

DUPES = dict(BASE, packages=[
    {"name": "pg", "version": "1.0.0", "properties": {"a": 1}},
    {"name": "pg", "version": "2.0.0", "properties": {"b": 2}},
    {"name": "Pg", "version": "1.0.0", "properties": {}},
    {"path": "https://x.example/y", "properties": None},
])


@pytest.mark.parametrize("ref, kept", [
    ("pg@1.0.0", [1, 2, 3]),
    ("pg", [2, 3]),
    ("nothing", [0, 1, 2, 3]),
    ("pg@3.0.0", [0, 1, 2, 3]),
])
def test_remove_drops_matching_entries(kestro, signed_in, work, ref, kept):
    write_manifest(work, DUPES)
    r = kestro.run("bprint", "remove", ref, cwd=work)
    assert r.returncode == 0, r
    assert out(r) == ""
    # Removing nothing is no failure (the file is rewritten as always), but a
    # mistyped name is not passed over in silence.
    manifest = native_path(work / "kestro.json")
    assert err(r) == ("" if len(kept) < 4 else f"Warning: `{ref}` is no dependency in {manifest}: nothing was "
                      "removed.\n")
    doc = read_manifest(work)
    assert doc["packages"] == [DUPES["packages"][i] for i in kept]
    assert doc["custom"] == BASE["custom"]
    assert signed_in.calls() == []


def test_remove_last_entry_writes_empty_list(kestro, signed_in, work):
    write_manifest(work, {"name": "bp", "version": "1.0.0", "packages": [{"name": "pg", "version": "1.0.0"}]})
    r = kestro.run("bprint", "remove", "pg", cwd=work)
    assert r.returncode == 0, r
    assert '"packages": []' in raw_manifest(work)


def test_remove_without_manifest(kestro, signed_in, work):
    r = kestro.run("bprint", "remove", "pg", cwd=work)
    assert r.returncode == 1, r
    assert out(r) == f"Unable to find kestro.json at {native_path(work / 'kestro.json')}"


def test_remove_unreadable_manifest(kestro, signed_in, work):
    write_manifest(work, '{"name": "bp", "packages": "not a list"}')
    r = kestro.run("bprint", "remove", "pg", cwd=work)
    assert r.returncode == 1, r
    assert out(r).startswith("error getting kestro cfg: ")
    assert raw_manifest(work) == '{"name": "bp", "packages": "not a list"}'
