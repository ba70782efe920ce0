"""`bprint init` (through a real terminal and through piped answers) and
`bprint create tf`: neither talks to the platform nor needs a sign-in."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import pexpect
import pytest

from conftest import KESTRO_BIN, Kestro, NO_ANSWER_PIPE, WINDOWS, WINE_CONSOLE, err, native_path, out

INTRO = (
    "This utility will walk you through creating a kestro.json file.\n"
    "It only covers the most common items, and tries to guess sensible defaults.\n\n"
    "See `kestro blueprint init --help` for documentation on these fields\n"
    "and all other options.\n\n"
    "Press ^C at any time to quit.\n"
)


@pytest.fixture
def project(kestro):
    """A project folder whose name must be turned into a package name."""
    folder = kestro.home / "My Project (2)"
    folder.mkdir()
    kestro.write_settings("userid: u1\n")
    return folder


def manifest(folder):
    return (folder / "kestro.json").read_text()


# ---- init through piped answers ---------------------------------------------


def test_init_all_defaults_prints_preview_and_writes_document(kestro, project):
    r = kestro.run("bprint", "init", cwd=project, input="\n" * 7)
    assert r.returncode == 0, r
    path = project / "kestro.json"
    assert out(r) == (
        INTRO
        + "package name: [my-project-2] version: [1.0.0] description: author: u1git repository: licence: [ISC] "
        + f"\nAbout to write to {native_path(path)}:\n\n"
        + "{\n"
        '    "author": "u1",\n'
        '    "name": "my-project-2",\n'
        '    "description": "",\n'
        '    "licence": "ISC",\n'
        '    "version": "1.0.0"\n'
        "}\n"
        "Is this OK? [yes] Configuration saved successfully.\n"
    )
    assert manifest(project) == (
        "{\n"
        '  "author": "u1",\n'
        '  "description": "",\n'
        '  "license": "ISC",\n'
        '  "name": "my-project-2",\n'
        '  "version": "1.0.0"\n'
        "}"
    )


EXISTING = ('{"name": "keep", "native": {"type": "terraform", "path": "./src/terraform/"}, '
            '"repository": {"type": "git", "url": "https://x.example/r"}, '
            '"packages": [{"name": "a", "version": "1.0.0", "properties": {}}]}')


@pytest.mark.parametrize("answers", [None, "", "\n" * 6, "\n" * 3], ids=["closed", "empty", "fields-only", "some"])
def test_init_end_of_input_takes_the_defaults_but_approves_nothing(kestro, project, answers):
    # The fields fall back to their defaults at the end of input, as on
    # Enter; the final check is a question nobody answered, so the manifest
    # that is there (packages, native code, repository) stays as it is.
    (project / "kestro.json").write_text(EXISTING)
    r = kestro.run("blueprint", "init", cwd=project, input=answers)
    assert r.returncode == 1, r
    assert out(r).startswith(INTRO + "package name: [my-project-2] version: [1.0.0] description: author: u1"
                             "git repository: licence: [ISC] ")
    assert '    "name": "my-project-2",\n' in out(r)
    assert out(r).endswith("Is this OK? [yes] Aborted.\n")
    assert err(r) == NO_ANSWER_PIPE
    assert manifest(project) == EXISTING


def test_init_repeats_refused_versions_and_keeps_answers_as_typed(kestro, project):
    answers = [
        "  My_Name  ",  # taken as typed (trimmed), not normalised
        "01.0.0",
        "1.0",
        "1.0.0-rc.1",  # dots in the pre-release are refused here
        "2.3.4+build7",
        "100%\u2028ready <&>",  # a line separator inside: written as it is
        "someone",
        "https://github.com/acme/bp.git",
        "MIT",
        "y",
    ]
    r = kestro.run("bprint", "init", cwd=project, input="\n".join(answers) + "\n")
    assert r.returncode == 0, r
    text = out(r)
    bad = "Invalid version format. Use Major.Minor.Path structure (i.e.1.0.0)\n"
    assert text.count(bad) == 3
    assert text.count("version: [1.0.0] ") == 4
    assert '    "description": "100%\u2028ready \\u003c\\u0026\\u003e",\n' in text
    assert (
        '    "version": "2.3.4+build7",\n'
        '    "repository": {\n'
        '        "type": "git",\n'
        '        "url": "https://github.com/acme/bp.git"\n'
        "    }\n"
        "}\n"
    ) in text
    assert manifest(project) == (
        "{\n"
        '  "author": "someone",\n'
        '  "description": "100%\u2028ready \\u003c\\u0026\\u003e",\n'
        '  "license": "MIT",\n'
        '  "name": "My_Name",\n'
        '  "repository": {\n'
        '    "type": "git",\n'
        '    "url": "https://github.com/acme/bp.git"\n'
        "  },\n"
        '  "version": "2.3.4+build7"\n'
        "}"
    )


@pytest.mark.parametrize("answer", ["n", "no", "YES", "Yes"])
def test_init_declined_leaves_existing_manifest_untouched(kestro, project, answer):
    before = '{"name": "keep", "packages": [{"name": "a", "version": "1.0.0", "properties": {}}]}'
    (project / "kestro.json").write_text(before)
    r = kestro.run("bprint", "init", cwd=project, input="\n" * 6 + answer + "\n")
    assert r.returncode == 1, r
    assert out(r).endswith("Is this OK? [yes] Aborted.\n")
    assert manifest(project) == before


@pytest.mark.parametrize("answer", ["", "y", "Y", "yes"])
def test_init_accepted_replaces_whole_manifest(kestro, project, answer):
    (project / "kestro.json").write_text(
        '{"name": "old", "version": "0.1.0", "custom": true, "native": {"type": "terraform", "path": "./src"},'
        ' "packages": [{"name": "a", "version": "1.0.0", "properties": {}}]}'
    )
    r = kestro.run("bprint", "init", cwd=project, input="\n" * 6 + answer + "\n")
    assert r.returncode == 0, r
    assert out(r).endswith("Configuration saved successfully.\n")
    assert sorted(json.loads(manifest(project))) == ["author", "description", "license", "name", "version"]


def test_init_without_sign_in_has_empty_author(kestro):
    folder = kestro.home / "x"
    folder.mkdir()
    r = kestro.run("bprint", "init", cwd=folder, input="\n" * 7)
    assert r.returncode == 0, r
    assert "author: git repository: " in out(r)
    assert json.loads(manifest(folder))["author"] == ""


@pytest.mark.posix_only("another user's rights through setpriv")
def test_init_in_unwritable_folder_reports_write_error(kestro, project):
    # Root writes anywhere: drop to the nobody user in a home it can reach.
    argv_prefix = []
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if not setpriv:
            pytest.skip("root without setpriv writes anywhere")
        top = Path(tempfile.mkdtemp(prefix="kestro-init-", dir="/tmp"))
        os.chmod(top, 0o755)
        kestro = Kestro(top)
        project = top / "My Project (2)"
        project.mkdir()
        kestro.write_settings("userid: u1\n")
        for p in (kestro.settings_dir, kestro.settings_file):
            os.chown(p, 65534, 65534)
        argv_prefix = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"]
    project.chmod(0o555)
    try:
        r = subprocess.run(argv_prefix + [kestro.binary, "bprint", "init"], cwd=project, input=b"\n" * 7,
                           env=kestro.env, capture_output=True, timeout=60)
    finally:
        project.chmod(0o755)
        if argv_prefix:
            shutil.rmtree(kestro.home, ignore_errors=True)
    # The manifest was not written: the run did not do what was asked.
    assert r.returncode == 1, r
    text = out(r)
    assert "Is this OK? [yes] \U0001F534 Blueprint init ended with an error:\nError writing config file: " in text
    assert text.endswith(" (Code: 101)\n")
    assert not (project / "kestro.json").exists()


# ---- init through a real terminal -------------------------------------------


@pytest.mark.not_under_wine(WINE_CONSOLE)
def test_init_on_a_terminal_ctrl_d_at_the_final_check_writes_nothing(kestro, project):
    (project / "kestro.json").write_text(EXISTING)
    child = spawn(kestro, ["bprint", "init"], project)
    child.expect_exact("package name: [my-project-2] ")
    for _ in range(6):
        child.sendline("")
    child.expect_exact("Is this OK? [yes] ")
    child.sendeof()
    child.expect_exact(NO_ANSWER_PIPE.replace("\n", "\r\n"))
    # The notice stands on a line of its own, not after the question.
    assert child.before == "\r\n"
    child.expect_exact("Aborted.")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    assert manifest(project) == EXISTING


def spawn(kestro, args, cwd):
    env = dict(kestro.env)
    env["TERM"] = "xterm"
    return pexpect.spawn(KESTRO_BIN, args, cwd=str(cwd), env=env, encoding="utf-8", timeout=20,
                         dimensions=(40, 200))


@pytest.mark.not_under_wine(WINE_CONSOLE)
def test_init_interactive_terminal(kestro, project):
    child = spawn(kestro, ["bprint", "init"], project)
    child.logfile_read = sys.stdout
    child.expect_exact("Press ^C at any time to quit.")
    child.expect_exact("package name: [my-project-2] ")
    child.sendline("")
    child.expect_exact("version: [1.0.0] ")
    child.sendline("1.0")
    child.expect_exact("Invalid version format. Use Major.Minor.Path structure (i.e.1.0.0)")
    child.expect_exact("version: [1.0.0] ")
    child.sendline("1.2.0-beta")
    child.expect_exact("description: ")
    child.sendline("A blueprint")
    child.expect_exact("author: u1")
    child.sendline("")
    child.expect_exact("git repository: ")
    child.sendline("")
    child.expect_exact("licence: [ISC] ")
    child.sendline("Apache-2.0")
    child.expect_exact('"licence": "Apache-2.0"')
    child.expect_exact("Is this OK? [yes] ")
    child.sendline("Y")
    child.expect_exact("Configuration saved successfully.")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert json.loads(manifest(project)) == {
        "author": "u1",
        "description": "A blueprint",
        "license": "Apache-2.0",
        "name": "my-project-2",
        "version": "1.2.0-beta",
    }


@pytest.mark.not_under_wine(WINE_CONSOLE)
def test_init_interrupted_at_a_prompt_writes_nothing(kestro, project):
    child = spawn(kestro, ["bprint", "init"], project)
    child.expect_exact("package name: [my-project-2] ")
    child.sendline("half")
    child.expect_exact("version: [1.0.0] ")
    child.sendintr()
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    assert not (project / "kestro.json").exists()


# ---- create tf ----------------------------------------------------------------

BASE = {"author": "u1", "custom": {"keep": [1, 2]}, "license": "ISC", "name": "bp", "version": "1.0.0"}


def success_line(folder, module):
    return (f"\u2713 Terraform template added to {native_path(f'{folder}/src/terraform{module}')}\n"
            "\t- add your code to main.tf\n\t- set all variables in variables.tf\n")


@pytest.mark.parametrize("project_flag, folder, shown", [
    (None, "src/terraform", ""),
    ("My App", "src/terraform/my_app", "/my_app"),
    ("a/b.c", "src/terraform/abc", "/abc"),
    ("../../escape", "src/terraform/escape", "/escape"),
    ("\u00bfQu\u00e9 Tal?", "src/terraform/qu\u00e9_tal", "/qu\u00e9_tal"),
])
def test_create_tf_scaffolds_module_and_records_native(kestro, tmp_path, project_flag, folder, shown):
    work = tmp_path / "bp"
    work.mkdir()
    (work / "kestro.json").write_text(json.dumps(BASE))
    args = ["bprint", "create", "tf"] + (["--project", project_flag] if project_flag else [])
    r = kestro.run(*args, cwd=work)
    assert r.returncode == 0, r
    assert out(r) == success_line(work, shown)
    for name in ("main.tf", "variables.tf"):
        f = work / folder / name
        assert f.is_file() and f.read_bytes() == b""
    if not WINDOWS:  # a Windows folder takes its parent's access list
        assert (work / folder).stat().st_mode & 0o777 == 0o755
    doc = json.loads((work / "kestro.json").read_text())
    assert doc == {**BASE, "native": {"type": "terraform", "path": "./src/terraform/"}}
    # "native" was set from a record: type before path.
    assert '"native": {\n    "type": "terraform",\n    "path": "./src/terraform/"\n  }' in (work / "kestro.json").read_text()
    assert not (tmp_path / "escape").exists()


@pytest.mark.posix_only("umask")
def test_project_files_and_folders_honour_the_umask(kestro, project):
    def umask_077():
        os.umask(0o077)

    r = kestro.run("bprint", "init", cwd=project, input="\n" * 7, preexec_fn=umask_077)
    assert r.returncode == 0, r
    r = kestro.run("bprint", "create", "tf", "--project", "p1", cwd=project, preexec_fn=umask_077)
    assert r.returncode == 0, r
    modes = {p: stat.S_IMODE((project / p).stat().st_mode)
             for p in ("kestro.json", "src", "src/terraform", "src/terraform/p1", "src/terraform/p1/main.tf")}
    assert modes == {"kestro.json": 0o600, "src": 0o700, "src/terraform": 0o700, "src/terraform/p1": 0o700,
                     "src/terraform/p1/main.tf": 0o600}
    # A rewrite keeps the mode the manifest has.
    os.chmod(project / "kestro.json", 0o664)
    r = kestro.run("bprint", "create", "tf", cwd=project, preexec_fn=umask_077)
    assert r.returncode == 0, r
    assert stat.S_IMODE((project / "kestro.json").stat().st_mode) == 0o664


@pytest.mark.not_under_wine("symbolic links: wine shows a Linux link to a Windows program as the file itself")
def test_manifest_that_is_a_link_is_written_through_it(kestro, tmp_path):
    # A manifest shared between projects, or kept by a dotfile manager.
    shared = tmp_path / "shared"
    shared.mkdir()
    (shared / "kestro.json").write_text(json.dumps(BASE))
    work = tmp_path / "bp"
    work.mkdir()
    os.symlink("../shared/kestro.json", work / "kestro.json")
    r = kestro.run("bprint", "create", "tf", cwd=work)
    assert r.returncode == 0, r
    assert os.readlink(work / "kestro.json") == "../shared/kestro.json"
    assert json.loads((shared / "kestro.json").read_text())["native"] == {"type": "terraform", "path": "./src/terraform/"}
    assert sorted(p.name for p in shared.iterdir()) == ["kestro.json"]


def test_create_tf_keeps_existing_module_files(kestro, tmp_path):
    work = tmp_path / "bp"
    module = work / "src" / "terraform"
    module.mkdir(parents=True)
    (work / "kestro.json").write_text(json.dumps(BASE))
    (module / "main.tf").write_text('resource "null_resource" "x" {}\n')
    r = kestro.run("bprint", "create", "tf", cwd=work)
    assert r.returncode == 0, r
    assert out(r) == success_line(work, "")
    assert (module / "main.tf").read_text() == 'resource "null_resource" "x" {}\n'
    assert (module / "variables.tf").read_bytes() == b""


def test_create_tf_without_manifest_reports_after_scaffolding(kestro, tmp_path):
    work = tmp_path / "empty"
    work.mkdir()
    r = kestro.run("bprint", "create", "tf", "--project", "svc", cwd=work)
    assert r.returncode == 1, r
    lines = out(r).split("\n")
    assert "\n".join(lines[:3]) + "\n" == success_line(work, "/svc")
    assert lines[3] == "\U0001F534 Blueprint create ended with an error:"
    assert lines[4].startswith("Error reading config file: ") and lines[4].endswith(" (Code: 101)")
    assert lines[5:] == [""]
    assert (work / "src/terraform/svc/main.tf").is_file()
    assert not (work / "kestro.json").exists()


def test_create_tf_unreadable_manifest_is_left_unchanged(kestro, tmp_path):
    work = tmp_path / "bp"
    work.mkdir()
    (work / "kestro.json").write_text("[1, 2")
    r = kestro.run("bprint", "create", "tf", cwd=work)
    assert r.returncode == 1, r
    assert "\U0001F534 Blueprint create ended with an error:\nError reading config file: " in out(r)
    assert (work / "kestro.json").read_text() == "[1, 2"


def test_create_tf_module_path_blocked_by_file(kestro, tmp_path):
    work = tmp_path / "bp"
    (work / "src").mkdir(parents=True)
    (work / "src" / "terraform").write_text("not a folder")
    (work / "kestro.json").write_text(json.dumps(BASE))
    r = kestro.run("bprint", "create", "tf", cwd=work)
    assert r.returncode == 1, r
    assert "\U0001F534 Blueprint create ended with an error:\nError create directory: " in out(r)
    assert json.loads((work / "kestro.json").read_text()) == BASE


# ---- the group commands -------------------------------------------------------


@pytest.mark.parametrize("args, lists", [
    (["bprint"], ["init", "add", "update", "add-repo", "remove", "publish", "search", "status", "prepare", "view",
                  "create"]),
    (["bprint", "create"], ["tf"]),
])
def test_group_commands_print_help_and_end_normally(kestro, args, lists):
    r = kestro.run(*args)
    assert r.returncode == 0, r
    text = out(r)
    for name in lists:
        assert f"\n  {name} " in text, (name, text)


def test_a_group_given_a_word_that_is_no_command_fails_with_its_help(kestro):
    r = kestro.run("blueprint", "nonsense")
    assert (r.returncode, out(r)) == (1, "")
    assert err(r).startswith('Error: unknown command "nonsense" for "kestro bprint"\n')
    for name in ["init", "publish"]:
        assert f"\n  {name} " in err(r)


@pytest.mark.parametrize("cmd", ["add", "update", "add-repo", "remove", "view"])
def test_exactly_one_argument(kestro, cmd):
    r = kestro.run("bprint", cmd, "a", "b")
    assert r.returncode == 1
    assert "accepts 1 arg(s), received 2" in r.stderr.decode()
