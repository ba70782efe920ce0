"""`bprint publish` and `bprint prepare` against the fake platform: the
uploads as they arrive on the wire (parts, order, the private marker, the
archives' entries read with Python's zipfile), the unpacked answer, and no
temporary archive left behind on any way out."""

import io
import json
import os
import signal
import subprocess
import threading
import time
import zipfile

import pexpect
import pytest

from bprint_support import read_manifest, signed_in, work, write_manifest  # noqa: F401
from conftest import KESTRO_BIN, err, out
from fakes.platform import multipart_parts, platform_error

GATE = "Can't determine user identity. Use `kestro login` to associate CLI with an identity.\n"
MANIFEST = {"name": "bp", "version": "1.0.0", "description": "demo",
            "native": {"type": "terraform", "path": "./src/terraform/"}}
PUBLISHED = {"name": "bp", "version": "1.0.0", "url": "", "created": "", "verified_at": "", "downloads": 0}


@pytest.fixture
def tmpdir_env(kestro, tmp_path):
    """A temporary folder of the run's own, to see what it leaves there."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    kestro.env["TMPDIR"] = str(folder)
    return folder


def make_project(folder, manifest=MANIFEST):
    write_manifest(folder, manifest)
    (folder / "src" / "terraform").mkdir(parents=True)
    (folder / "src" / "terraform" / "main.tf").write_text('resource "null_resource" "x" {}\n')
    (folder / ".terraform" / "providers").mkdir(parents=True)
    (folder / ".terraform" / "providers" / "big.bin").write_bytes(b"\0" * 1000)
    (folder / "debug.log").write_text("noise\n")
    (folder / "src" / "trace.log").write_text("noise\n")
    (folder / ".kestroignore").write_text("# local state\n.terraform\n*.log\n")


def zip_of(data):
    z = zipfile.ZipFile(io.BytesIO(data))
    assert z.testzip() is None
    return z


def upload(platform):
    rec = platform.last("POST", "/package")
    assert rec is not None, "nothing was published"
    return multipart_parts(rec)


# ---- publish --------------------------------------------------------------------


def test_publish_uploads_archive_and_manifest_marked_private(kestro, signed_in, work, tmpdir_env):
    make_project(work)
    signed_in.script("POST", "/package", 200, PUBLISHED)
    r = kestro.run("bprint", "publish", cwd=work)
    assert r.returncode == 0, r
    assert out(r) == "Publishing `bp`...\n\u2713 bp published successfully.\n"

    parts = upload(signed_in)
    assert [p.name for p in parts] == ["package", "kestro", "private"]
    assert parts[0].content_type == "application/zip"
    assert parts[1].content_type == "application/json"
    assert parts[1].data == (work / "kestro.json").read_bytes()
    assert parts[2].text() == "true"
    z = zip_of(parts[0].data)
    assert z.namelist() == ["kestro.json", "bp/", "bp/.kestroignore", "bp/kestro.json", "bp/src/",
                            "bp/src/terraform/", "bp/src/terraform/main.tf"]
    assert z.read("bp/src/terraform/main.tf") == b'resource "null_resource" "x" {}\n'
    assert z.read("kestro.json") == (work / "kestro.json").read_bytes()
    assert list(tmpdir_env.iterdir()) == []


def test_publish_other_folder_not_private(kestro, signed_in, work, tmpdir_env):
    other = work / "other"
    other.mkdir()
    make_project(other, dict(MANIFEST, name="other-bp"))
    # The native path of the manifest is looked up from the working folder.
    (work / "src" / "terraform").mkdir(parents=True)
    signed_in.script("POST", "/package", 200, PUBLISHED)
    r = kestro.run("bprint", "publish", "--private=false", "--src", "other", cwd=work)
    assert r.returncode == 0, r
    assert out(r) == "Publishing `other-bp`...\n\u2713 other-bp published successfully.\n"
    parts = upload(signed_in)
    assert [p.name for p in parts] == ["package", "kestro"]
    names = zip_of(parts[0].data).namelist()
    assert names[:2] == ["kestro.json", "other/"]
    assert all(n == "kestro.json" or n.startswith("other/") for n in names)
    assert list(tmpdir_env.iterdir()) == []


@pytest.mark.parametrize("manifest, message", [
    (dict(MANIFEST, version="1.0"),
     '`version` must follow the versioning guidelines: "major.minor.patch[-pre-release]".'),
    ({"name": "bp", "version": "1.0.0"},
     "`kestro.json` must include either the `packages` or `native` fields.\n"
     "  - Use `kestro bprint add` to add a nested blueprint\n"
     "  - Use `kestro bprint create` to add native code"),
    (dict(MANIFEST, native={"type": "pulumi", "path": "./src/terraform/"}),
     "Type `pulumi` is not supported by Velakestro yet."),
])
def test_publish_refuses_invalid_manifest(kestro, signed_in, work, tmpdir_env, manifest, message):
    make_project(work, manifest)
    r = kestro.run("bprint", "publish", cwd=work)
    assert r.returncode == 1
    assert out(r) == ""
    assert err(r).startswith("Error: " + message + "\n")
    assert signed_in.calls() == []
    assert list(tmpdir_env.iterdir()) == []


def test_publish_without_manifest_or_folder(kestro, signed_in, work, tmpdir_env):
    r = kestro.run("bprint", "publish", cwd=work)
    assert r.returncode == 1
    assert err(r).startswith(f"Error: Unable to publish package. kestro.json not found at {work}\n")
    r = kestro.run("bprint", "publish", "--src", "nope", cwd=work)
    assert r.returncode == 1
    assert err(r).startswith("Error: unable to publish package. nope: No such directory\n")
    assert signed_in.calls() == []


def test_publish_failed_upload_leaves_no_archive(kestro, signed_in, work, tmpdir_env):
    make_project(work)
    signed_in.script("POST", "/package", 500, platform_error(500, "Internal Server Error", "disk full"))
    r = kestro.run("bprint", "publish", cwd=work)
    assert r.returncode == 1
    cause = "StatusCode: 500, Error: Internal Server Error, Message: disk full"
    assert out(r) == f"Publishing `bp`...\nCan't reach server; request ended with an error: {cause}\n"
    assert err(r).startswith(f"Error: PostPackage: {cause}\n")
    assert list(tmpdir_env.iterdir()) == []


def test_publish_stops_at_the_gate(kestro, platform, work, tmpdir_env):
    make_project(work)
    r = kestro.run("bprint", "publish", cwd=work)
    assert r.returncode == 1, r
    assert out(r) == GATE
    assert platform.calls() == []


def test_publish_interrupted_during_upload_leaves_no_archive(kestro, signed_in, work, tmpdir_env):
    make_project(work)
    release = threading.Event()

    def slow(req):
        release.wait(20)
        return 200, PUBLISHED

    signed_in.script("POST", "/package", handler=slow)
    env = dict(kestro.env)
    proc = subprocess.Popen([KESTRO_BIN, "bprint", "publish"], cwd=work, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert signed_in.wait_for(lambda r: r.method == "POST" and r.path.endswith("/package")), "no upload"
        assert len(list(tmpdir_env.iterdir())) == 1  # the archive being uploaded
        proc.send_signal(signal.SIGINT)
        stdout, _ = proc.communicate(timeout=20)
    finally:
        release.set()
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 1
    assert "published successfully" not in stdout.decode()
    assert list(tmpdir_env.iterdir()) == []


def test_publish_on_a_terminal_animates_the_bar(kestro, signed_in, work, tmpdir_env):
    make_project(work)

    def slow(req):
        time.sleep(2.5)
        return 200, PUBLISHED

    signed_in.script("POST", "/package", handler=slow)
    env = dict(kestro.env, TERM="xterm")
    child = pexpect.spawn(KESTRO_BIN, ["bprint", "publish"], cwd=str(work), env=env, timeout=30)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    text = child.before.decode("utf-8")
    assert text.startswith("\x1b[?25l")
    first, second = "\u2588\u2592\u2592\u2592\u2592\u2592\u2592\u2592\u2592\u2592", \
        "\u2588\u2588\u2588\u2592\u2592\u2592\u2592\u2592\u2592\u2592"
    assert text.index(first + "Publishing `bp`...") < text.index(second + "Publishing `bp`...")
    assert text.endswith("\x1b[?25h\u2713 bp published successfully.\r\n")
    assert list(tmpdir_env.iterdir()) == []


# ---- prepare --------------------------------------------------------------------

NOTICE = "** Terraform Prepare Command is still in BETA - feedback here: https://velakestro.io/feedback **\n"
QUESTION = "You current .tf files will be overwritten. Are you sure you want to continue ? [Yn] "


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


REFACTORED = zip_bytes([("main.tf", "# refactored\n"), ("modules/net/main.tf", "# net\n")])


def make_tf(folder):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "main.tf").write_text("# original\n")
    (folder / "variables.tf").write_text('variable "a" {}\n')
    (folder / "sub").mkdir()
    (folder / "sub" / "inner.tf").write_text("# inner\n")


def answer_zip(platform, data=REFACTORED, status=200):
    platform.script("POST", "/rescue/tf/extract", status, data, headers={"Content-Type": "application/zip"})


def test_prepare_with_source_and_output(kestro, signed_in, work, tmpdir_env):
    make_tf(work / "mod")
    answer_zip(signed_in)
    r = kestro.run("bprint", "prepare", "-s", "mod", "-o", "out", cwd=work)
    assert r.returncode == 0, r
    assert out(r) == NOTICE + f"Refactoring `{work}/mod`...\nRefactored files saved to {work}/out\n"
    parts = multipart_parts(signed_in.last("POST", "/rescue/tf/extract"))
    assert [(p.name, p.content_type) for p in parts] == [("terraform", "application/zip")]
    assert zip_of(parts[0].data).namelist() == ["mod/", "mod/main.tf", "mod/sub/", "mod/sub/inner.tf",
                                                "mod/variables.tf"]
    assert (work / "out" / "main.tf").read_text() == "# refactored\n"
    assert (work / "out" / "modules" / "net" / "main.tf").read_text() == "# net\n"
    assert (work / "mod" / "main.tf").read_text() == "# original\n"
    assert list(tmpdir_env.iterdir()) == []


def test_prepare_in_place_asks_first(kestro, signed_in, work, tmpdir_env):
    make_tf(work)
    answer_zip(signed_in)
    r = kestro.run("bprint", "prepare", cwd=work, input="n\n")
    assert r.returncode == 1, r
    assert out(r) == NOTICE + QUESTION
    assert signed_in.calls() == []

    r = kestro.run("bprint", "prepare", "--source", str(work), cwd=work, input="\n")
    assert r.returncode == 0, r
    assert out(r) == NOTICE + QUESTION + f"Refactoring `{work}`...\nRefactored files saved to {work}\n"
    assert (work / "main.tf").read_text() == "# refactored\n"
    assert list(tmpdir_env.iterdir()) == []


@pytest.mark.parametrize("manifest, shown", [
    ({"name": "bp", "version": "1.0.0", "native": {"type": "opentufo", "path": "."}},
     "`opentufo` is not supported yet. `kestro bprint prepare` supports only Terraform language\n"),
    ({"name": "bp", "version": "1.0.0"}, "native.type is empty\n"),
])
def test_prepare_checks_native_type(kestro, signed_in, work, tmpdir_env, manifest, shown):
    make_tf(work)
    write_manifest(work, manifest)
    r = kestro.run("bprint", "prepare", "-o", "out", cwd=work)
    assert r.returncode == 1, r
    assert out(r) == NOTICE + shown
    assert signed_in.calls() == []


def test_prepare_with_terraform_manifest_proceeds(kestro, signed_in, work, tmpdir_env):
    make_tf(work)
    write_manifest(work, {"name": "bp", "version": "1.0.0", "native": {"type": "terraform", "path": "."}})
    answer_zip(signed_in)
    r = kestro.run("bprint", "prepare", "-o", "out", cwd=work)
    assert r.returncode == 0, r
    assert out(r).endswith(f"Refactored files saved to {work}/out\n")


def test_prepare_without_top_level_tf(kestro, signed_in, work, tmpdir_env):
    (work / "deep" / "nested").mkdir(parents=True)
    (work / "deep" / "nested" / "main.tf").write_text("#\n")
    (work / "deep" / "MAIN.TF").write_text("#\n")
    r = kestro.run("bprint", "prepare", "-s", "deep", "-o", "out", cwd=work)
    assert r.returncode == 1, r
    assert out(r) == NOTICE + f"Unable to locate `.tf` files at `{work}/deep\n`"
    assert signed_in.calls() == []


def test_prepare_missing_source_folder(kestro, signed_in, work, tmpdir_env):
    r = kestro.run("bprint", "prepare", "-s", "missing", "-o", "out", cwd=work)
    assert r.returncode == 1
    assert err(r).startswith("Error: failed to read files from folder: ")


@pytest.mark.parametrize("answer, status, message", [
    (b"this is not a zip", 200, "Error: failed to unpack output file: "),
    (zip_bytes([("ok.tf", "#"), ("../evil.tf", "#")]), 200, "Error: failed to unpack output file: "),
    (json.dumps(platform_error(500, "Internal Server Error", "nope")).encode(), 500,
     "Error: failed to post rescue extraction: StatusCode: 500, Error: Internal Server Error, Message: nope\n"),
])
def test_prepare_failures_leave_no_temporary_archive(kestro, signed_in, work, tmpdir_env, answer, status, message):
    make_tf(work / "mod")
    answer_zip(signed_in, answer, status)
    r = kestro.run("bprint", "prepare", "-s", "mod", "-o", "out", cwd=work)
    assert r.returncode == 1
    assert err(r).startswith(message)
    assert "Refactored files saved" not in out(r)
    assert not (work / "evil.tf").exists()
    assert list(tmpdir_env.iterdir()) == []


def test_prepare_stops_at_the_gate(kestro, platform, work):
    make_tf(work)
    r = kestro.run("bprint", "prepare", cwd=work)
    assert r.returncode == 1, r
    assert out(r) == GATE
    assert platform.calls() == []
