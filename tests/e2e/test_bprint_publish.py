"""`bprint publish` and `bprint prepare` against the fake platform: the
uploads as they arrive on the wire (parts, order, the private marker, the
archives' entries read with Python's zipfile), the unpacked answer, and no
temporary archive left behind on any way out."""

import io
import json
import os
import signal
import socket
import subprocess
import threading
import time
import zipfile

import pexpect
import pytest

from bprint_support import read_manifest, signed_in, work, write_manifest  # noqa: F401
from conftest import KESTRO_BIN, SIGTERM, WINDOWS, WINE_CONSOLE, err, native_path, out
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


def test_publish_packs_every_kind_of_file_byte_for_byte(kestro, signed_in, work, tmpdir_env):
    """Files read whole by a worker, read in pieces with their middle looked at on its own, streamed by
    the writer, stored because they do not compress: each entry holds the file's bytes, deflated."""
    rnd = __import__("random").Random(5)

    def text(n):
        words = [b"resource ", b"variable ", b"= ", b"{\n", b"}\n", b"\"aws\" "]
        out = bytearray()
        while len(out) < n:
            out += rnd.choice(words) + str(rnd.randrange(1000)).encode() + b" "
        return bytes(out[:n])

    files = {
        "empty.txt": b"",
        "small.tf": text(3000),
        "text.tf": text(300_000),
        "random.bin": rnd.randbytes(300_000),
        "random-then-text.dat": rnd.randbytes(20_000) + text(280_000),
        "text-then-random.dat": text(150_000) + rnd.randbytes(150_000),
        "big-mixed.dat": rnd.randbytes(700_000) + text(900_000) + rnd.randbytes(300_000),
    }
    files.update({f"many/m{i:02}.tf": text(2000 + 700 * i) for i in range(30)})
    write_manifest(work, MANIFEST)
    (work / "src" / "terraform").mkdir(parents=True)
    for name, data in files.items():
        (work / name).parent.mkdir(parents=True, exist_ok=True)
        (work / name).write_bytes(data)
    signed_in.script("POST", "/package", 200, PUBLISHED)
    r = kestro.run("bprint", "publish", cwd=work)
    assert r.returncode == 0, err(r)
    z = zip_of(upload(signed_in)[0].data)
    for name, data in files.items():
        info = z.getinfo("bp/" + name)
        assert info.compress_type == zipfile.ZIP_DEFLATED, name
        assert z.read(info) == data, name
    assert z.getinfo("bp/text.tf").compress_size < 300_000 / 2
    assert z.getinfo("bp/random-then-text.dat").compress_size < 300_000 * 0.7, "deflated for its middle"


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
    assert err(r).startswith(f"Error: Unable to publish package. kestro.json not found at {native_path(work)}\n")
    r = kestro.run("bprint", "publish", "--src", "nope", cwd=work)
    assert r.returncode == 1
    assert err(r).startswith("Error: unable to publish package. nope: No such directory\n")
    assert signed_in.calls() == []


def test_publish_of_an_unparsable_manifest_names_the_error(kestro, signed_in, work, tmpdir_env):
    # It is there: "not found" would send the user looking for the wrong thing.
    make_project(work)
    (work / "kestro.json").write_text('{\n  "name": "bp",\n  "version": "1.0.0",\n}\n')
    r = kestro.run("bprint", "publish", cwd=work)
    assert r.returncode == 1
    manifest = native_path(work / "kestro.json")
    assert err(r).startswith(f"Error: Unable to publish package. kestro.json at {native_path(work)} can't be read: "
                             f"error reading kestro config file: {manifest}: While parsing config: invalid JSON at "
                             "line 4, column 1: unexpected '}'\n"), err(r)
    assert signed_in.calls() == []


LOGIN = " (the platform refused the sign-in: run `kestro login` to sign in again)"
FAILED_UPLOADS = {
    # What the platform said, when it answered: it was reached.
    "refused": (500, {}, platform_error(500, "Internal Server Error", "disk full"),
                "The server refused the upload; request ended with an error: ",
                "StatusCode: 500, Error: Internal Server Error, Message: disk full"),
    "sign-in refused": (401, {}, platform_error(401, "Unauthorized", "token revoked"),
                        "The server refused the upload; request ended with an error: ",
                        "StatusCode: 401, Error: Unauthorized, Message: token revoked" + LOGIN),
    "html page": (502, {"Content-Type": "text/html"}, "<html>Bad gateway</html>",
                  "The server refused the upload; request ended with an error: ",
                  "failed to unmarshal error response: the answer is not JSON (HTTP 502 from POST {url}/api/v1/package, "
                  "Content-Type: text/html)"),
    # No answer at all.
    "unreachable": (None, {}, None, "Can't reach server; request ended with an error: ",
                    'Post "http://127.0.0.1:9/api/v1/package": '),
}


@pytest.mark.parametrize("case", list(FAILED_UPLOADS))
def test_publish_failed_upload_leaves_no_archive(kestro, signed_in, work, tmpdir_env, case):
    status, headers, body, said, cause = FAILED_UPLOADS[case]
    cause = cause.replace("{url}", signed_in.url)
    make_project(work)
    env = {}
    if status is None:
        env["KESTRO_BACKEND_API_URL"] = "http://127.0.0.1:9"
    else:
        signed_in.script("POST", "/package", status, body, headers=headers)
    r = kestro.run("bprint", "publish", cwd=work, env=env)
    assert r.returncode == 1
    assert out(r).startswith(f"Publishing `bp`...\n{said}{cause}"), out(r)
    assert err(r).startswith(f"Error: PostPackage: {cause}")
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


@pytest.mark.not_under_wine(WINE_CONSOLE)
def test_publish_on_a_terminal_animates_the_bar(kestro, signed_in, work, tmpdir_env):
    make_project(work)
    first, second = "\u2588\u2592\u2592\u2592\u2592\u2592\u2592\u2592\u2592\u2592", \
        "\u2588\u2588\u2588\u2592\u2592\u2592\u2592\u2592\u2592\u2592"
    bar_moved = threading.Event()

    def held(req):
        # The upload is answered once the bar has shown its second frame.
        bar_moved.wait(30)
        return 200, PUBLISHED

    signed_in.script("POST", "/package", handler=held)
    env = dict(kestro.env, TERM="xterm")
    seen = io.BytesIO()
    child = pexpect.spawn(KESTRO_BIN, ["bprint", "publish"], cwd=str(work), env=env, timeout=30)
    child.logfile_read = seen
    try:
        child.expect_exact((first + "Publishing `bp`...").encode())
        child.expect_exact((second + "Publishing `bp`...").encode())
    finally:
        bar_moved.set()
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    text = seen.getvalue().decode("utf-8")
    assert text.startswith("\x1b[?25l")
    assert text.index(first + "Publishing `bp`...") < text.index(second + "Publishing `bp`...")
    assert text.endswith("\x1b[?25h\u2713 bp published successfully.\r\n")
    assert list(tmpdir_env.iterdir()) == []


def test_publish_packs_a_linked_source_folder(kestro, signed_in, work, tmpdir_env):
    (work / "real").mkdir()
    make_project(work / "real")
    (work / "linkbp").symlink_to("real")
    (work / "src" / "terraform").mkdir(parents=True)  # the manifest's native path, from the working folder
    signed_in.script("POST", "/package", 200, PUBLISHED)
    r = kestro.run("bprint", "publish", "--src", "linkbp", cwd=work)
    assert r.returncode == 0, r
    # Packed as the folder it leads to, its ignore file honoured.
    assert zip_of(upload(signed_in)[0].data).namelist() == [
        "kestro.json", "linkbp/", "linkbp/.kestroignore", "linkbp/kestro.json", "linkbp/src/",
        "linkbp/src/terraform/", "linkbp/src/terraform/main.tf"]


@pytest.mark.not_under_wine("symbolic links: wine shows a Linux link to a Windows program as the file itself")
def test_publish_leaves_out_links_that_lead_outside_the_project(kestro, signed_in, work, tmp_path, tmpdir_env):
    """A cloned project's links must not upload the user's secrets: a link that resolves outside the
    project is left out with a warning naming it; links inside it are packed as before."""
    make_project(work)
    secrets = tmp_path / "home"
    (secrets / ".aws").mkdir(parents=True)
    (secrets / ".aws" / "credentials").write_text("aws_secret_access_key = SECRET-KEY-1\n")
    (secrets / "keys").mkdir()
    (secrets / "keys" / "id").write_text("SECRET-KEY-2\n")
    (work / "README.tf").symlink_to(secrets / ".aws" / "credentials")           # absolute, outside
    (work / "src" / "notes.tf").symlink_to("../../home/keys/id")                  # relative, climbing out
    (work / "keys").symlink_to(secrets / "keys")                                  # a folder outside
    (work / "src" / "via.tf").symlink_to("../keys/id")                           # inside, then out
    (work / "alias.tf").symlink_to("src/terraform/main.tf")                      # inside: packed
    (work / "mods").symlink_to("src")                                            # a folder inside: packed
    signed_in.script("POST", "/package", 200, PUBLISHED)
    r = kestro.run("bprint", "publish", cwd=work)
    assert r.returncode == 0, r
    assert out(r) == "Publishing `bp`...\n\u2713 bp published successfully.\n"
    warned = err(r)
    for name in ("bp/README.tf", "bp/src/notes.tf", "bp/keys", "bp/src/via.tf"):
        assert f"warning: {name} left out: a symbolic link to " in warned, warned
    assert "alias.tf" not in warned and "mods" not in warned
    data = upload(signed_in)[0].data
    assert b"SECRET-KEY" not in data
    z = zip_of(data)
    names = z.namelist()
    assert not {"bp/README.tf", "bp/src/notes.tf", "bp/keys", "bp/keys/", "bp/keys/id", "bp/src/via.tf"} & set(names)
    assert z.read("bp/alias.tf") == b'resource "null_resource" "x" {}\n'
    assert "bp/mods/" in names and not [n for n in names if n.startswith("bp/mods/") and n != "bp/mods/"]


@pytest.mark.not_under_wine("symbolic links: wine shows a Linux link to a Windows program as the file itself")
def test_publish_goes_on_past_links_to_nothing_and_files_gone(kestro, signed_in, work, tmpdir_env):
    """A dangling link, a loop of links and a file removed while the archive is made are each named
    in a warning and left out; everything else is published, and no entry is torn."""
    make_project(work)
    (work / "dangling.tf").symlink_to("no-such-file.tf")
    (work / "loop-a.tf").symlink_to("loop-b.tf")
    (work / "loop-b.tf").symlink_to("loop-a.tf")
    signed_in.script("POST", "/package", 200, PUBLISHED)
    r = kestro.run("bprint", "publish", cwd=work)
    assert r.returncode == 0, r
    assert out(r) == "Publishing `bp`...\n\u2713 bp published successfully.\n"
    for name in ("bp/dangling.tf", "bp/loop-a.tf", "bp/loop-b.tf"):
        assert f"warning: {name} left out: " in err(r), err(r)
    z = zip_of(upload(signed_in)[0].data)
    assert z.namelist() == ["kestro.json", "bp/", "bp/.kestroignore", "bp/kestro.json", "bp/src/",
                            "bp/src/terraform/", "bp/src/terraform/main.tf"]


def test_publish_goes_on_when_files_vanish_while_it_packs(kestro, signed_in, work, tmpdir_env):
    """Files removed between the listing and their reading (an editor's swap files) are left out with a
    warning; the archive holds every other file whole. The files come and go while publish runs."""
    make_project(work)
    swap = work / "swap"
    swap.mkdir()
    keep = {f"keep{i:03}.tf": (f"variable \"k{i}\" {{}}\n" * 50).encode() for i in range(200)}
    for name, data in keep.items():
        (work / name).write_bytes(data)
    stop = threading.Event()
    # Each file appears whole (written beside the project, then renamed in), so
    # an entry that is not the whole file is the program's doing: written in
    # place, a file read between its creation and its write is rightly empty,
    # which a loaded machine makes likely.
    staging = work.parent / "staging"
    staging.mkdir()

    def churn():
        n = 0
        while not stop.is_set():
            for i in range(50):
                p = swap / f".main.tf.{i:03}.swp"
                (staging / p.name).write_bytes(b"x" * 3000)
                os.replace(staging / p.name, p)
            for i in range(50):
                (swap / f".main.tf.{i:03}.swp").unlink(missing_ok=True)
            n += 1

    signed_in.script("POST", "/package", 200, PUBLISHED)
    t = threading.Thread(target=churn)
    t.start()
    # Five runs at least; on a loaded machine the churn may need more of them
    # to hit a listed file.
    results = []
    try:
        while len(results) < 5 or (len(results) < 40 and not any(" left out: " in err(r) for r in results)):
            results.append(kestro.run("bprint", "publish", cwd=work))
    finally:
        stop.set()
        t.join()
    gone = 0
    for r in results:
        assert r.returncode == 0, r
        assert out(r).endswith("\u2713 bp published successfully.\n"), r
        gone += err(r).count(" left out: ")
    uploads = signed_in.calls("POST", "/package")
    assert len(uploads) == len(results)
    for rec in uploads:
        z = zip_of(multipart_parts(rec)[0].data)
        if True:
            for name, data in keep.items():
                assert z.read("bp/" + name) == data
            for info in z.infolist():
                if info.filename.startswith("bp/swap/."):
                    assert z.read(info) == b"x" * 3000, "an entry is the whole file or nothing"
    assert gone > 0, "the churn never hit a listed file: the test shows nothing"


@pytest.mark.parametrize("when, dos", [(-86400 * 365 * 3, (1980, 1, 1)), (2 ** 32 + 86400 * 800, (2107, 12, 31))])
def test_publish_times_outside_the_zip_range_do_not_wrap(kestro, signed_in, work, tmpdir_env, when, dos):
    """The extended timestamp's 32 bits hold 1970 to 2106: a file dated outside gets no such field
    (a reader would show another date) and its MS-DOS time is held at that calendar's end."""
    make_project(work)
    old = work / "src" / "terraform" / "main.tf"
    os.utime(old, (when, when))
    signed_in.script("POST", "/package", 200, PUBLISHED)
    r = kestro.run("bprint", "publish", cwd=work)
    assert r.returncode == 0, r
    info = zip_of(upload(signed_in)[0].data).getinfo("bp/src/terraform/main.tf")
    extra, fields = info.extra, {}
    while len(extra) >= 4:
        tag, size = int.from_bytes(extra[:2], "little"), int.from_bytes(extra[2:4], "little")
        fields[tag] = extra[4:4 + size]
        extra = extra[4 + size:]
    assert 0x5455 not in fields, f"extended timestamp {fields.get(0x5455)!r} for {when}"
    assert info.date_time[:3] == dos


def special(kind, path):
    """Puts a file that is not a regular file at path."""
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "zero":
        os.symlink("/dev/zero", path)
    elif kind == "socket":
        s = socket.socket(socket.AF_UNIX)
        s.bind(str(path))
        s.close()
    elif kind == "big":
        with open(path, "wb") as f:
            f.truncate((1 << 20) + 1)


# FIFOs and links to devices are Linux's; Windows keeps neither in a folder.
HOSTILE_KINDS = [
    pytest.param("fifo", "is not a regular file", marks=pytest.mark.posix_only("FIFOs and device files")),
    pytest.param("zero", "is not a regular file", marks=pytest.mark.posix_only("FIFOs and device files")),
    ("big", "is larger than 1 MiB"),
]


@pytest.mark.parametrize("kind, why", HOSTILE_KINDS)
def test_publish_hostile_ignore_file_is_reported_and_passed_over(kestro, signed_in, work, tmpdir_env, kind, why):
    make_project(work)
    (work / ".kestroignore").unlink()
    special(kind, work / ".kestroignore")
    # Other files that are no regular files are left out, never opened.
    if not WINDOWS:
        special("fifo", work / "src" / "pipe.tf")
        special("zero", work / "src" / "zero.tf")
        special("socket", work / "src" / "s.sock")
    signed_in.script("POST", "/package", 200, PUBLISHED)
    r = kestro.run("bprint", "publish", cwd=work, timeout=30)
    assert r.returncode == 0, r
    assert out(r) == (f"Publishing `bp`...\nError reading ignore file in {native_path(work)}: "
                      f"{native_path(work / '.kestroignore')} {why}\n"
                      "\u2713 bp published successfully.\n")
    names = zip_of(upload(signed_in)[0].data).namelist()
    assert "bp/debug.log" in names, "published without the ignore file"
    assert not {"bp/src/pipe.tf", "bp/src/zero.tf", "bp/src/s.sock"} & set(names)
    assert ("bp/.kestroignore" in names) == (kind == "big")


@pytest.mark.parametrize("kind, why", HOSTILE_KINDS)
def test_hostile_manifest_is_refused_by_name(kestro, signed_in, work, tmpdir_env, kind, why):
    make_project(work)
    (work / "kestro.json").unlink()
    special(kind, work / "kestro.json")
    r = kestro.run("bprint", "publish", cwd=work, timeout=30)
    assert r.returncode == 1
    assert err(r).startswith(f"Error: Unable to publish package. {native_path(work / 'kestro.json')} {why}\n")
    make_tf(work / "tf")
    special(kind, work / "tf" / "kestro.json")
    r = kestro.run("bprint", "prepare", "-s", "tf", "-o", "out", cwd=work, timeout=30)
    assert r.returncode == 1
    assert err(r).startswith(f"Error: error getting kestro cfg: {native_path(work / 'tf' / 'kestro.json')} {why}\n")
    assert signed_in.calls() == []
    assert list(tmpdir_env.iterdir()) == []


# ---- publish --dry-run ------------------------------------------------------------

def make_ignoring_project(folder):
    """A tree whose ignore files nest and bring paths back with negations."""
    write_manifest(folder, MANIFEST)
    files = {
        ".kestroignore": "*.log\nbuild/\n!build/keep.txt\n.terraform\n",
        "debug.log": "noise\n",
        ".terraform/providers/big.bin": "\0" * 1000,
        "build/out.bin": "x" * 300,
        "build/keep.txt": "kept by a negation below an ignored folder\n",
        "build/sub/deep.txt": "still ignored\n",
        "docs/readme.md": "r" * 3000,
        "src/terraform/main.tf": 'resource "null_resource" "x" {}\n',
        "src/terraform/.kestroignore": "secrets.tfvars\n*.bak\n!important.bak\n",
        "src/terraform/secrets.tfvars": "password = 1\n",
        "src/terraform/old.bak": "old\n",
        "src/terraform/important.bak": "important\n",
        # A deeper file cannot bring back what one above it leaves out.
        "src/terraform/modules/net/.kestroignore": "!*.log\n",
        "src/terraform/modules/net/net.tf": "# net\n" * 50,
        "src/terraform/modules/net/trace.log": "noise\n",
        "src/terraform/modules/empty/.keep": "",
    }
    for name, text in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def test_dry_run_lists_what_publish_uploads(kestro, signed_in, work, tmpdir_env):
    make_ignoring_project(work)
    # Nothing signs in: with the identity service out of reach a sign-in
    # check would fail the run.
    closed = {"KESTRO_JWKS_URL": "http://127.0.0.1:9/.well-known/jwks.json"}
    listed = kestro.run("bprint", "publish", "--dry-run", cwd=work, env=closed)
    assert listed.returncode == 0, err(listed)
    assert err(listed) == ""
    sized = kestro.run("bprint", "publish", "--dry-run", "--json", cwd=work, env=closed)
    assert (sized.returncode, err(sized)) == (0, "")
    assert signed_in.snapshot() == [] and list(tmpdir_env.iterdir()) == []

    signed_in.script("POST", "/package", 200, PUBLISHED)
    r = kestro.run("bprint", "publish", cwd=work)
    assert r.returncode == 0, err(r)
    z = zip_of(upload(signed_in)[0].data)
    # The same entries in the same order, each with the size it has there.
    assert out(listed).splitlines() == z.namelist()
    assert json.loads(sized.stdout) == [{"path": i.filename, "size": i.file_size} for i in z.infolist()]
    assert z.namelist() == [
        "kestro.json", "bp/", "bp/.kestroignore", "bp/build/keep.txt", "bp/docs/", "bp/docs/readme.md",
        "bp/kestro.json", "bp/src/", "bp/src/terraform/", "bp/src/terraform/.kestroignore",
        "bp/src/terraform/important.bak", "bp/src/terraform/main.tf", "bp/src/terraform/modules/",
        "bp/src/terraform/modules/empty/", "bp/src/terraform/modules/empty/.keep", "bp/src/terraform/modules/net/",
        "bp/src/terraform/modules/net/.kestroignore", "bp/src/terraform/modules/net/net.tf"]


def test_dry_run_checks_the_manifest_as_publish_does(kestro, platform, work, tmpdir_env):
    make_project(work, {**MANIFEST, "version": "1.0"})
    r = kestro.run("bprint", "publish", "--dry-run", cwd=work)
    assert (r.returncode, out(r)) == (1, "")
    assert err(r).startswith("Error: ")
    r = kestro.run("bprint", "publish", "--dry-run", "--src", "nowhere", cwd=work)
    assert (r.returncode, out(r)) == (1, "")
    assert err(r).startswith("Error: unable to publish package. nowhere: No such directory\n")
    assert platform.snapshot() == [] and list(tmpdir_env.iterdir()) == []


@pytest.mark.posix_only("control characters in file names")
def test_dry_run_shows_a_hostile_file_name_escaped(kestro, platform, work):
    write_manifest(work, MANIFEST)
    (work / "src" / "terraform").mkdir(parents=True)
    (work / "x\x1b[2J\r.tf").write_text("1\n")
    r = kestro.run("bprint", "publish", "--dry-run", cwd=work)
    assert r.returncode == 0, err(r)
    assert "bp/x^[[2J^M.tf" in out(r).splitlines() and b"\x1b" not in r.stdout
    r = kestro.run("bprint", "publish", "--dry-run", "--json", cwd=work)
    assert {"path": "bp/x\x1b[2J\r.tf", "size": 2} in json.loads(r.stdout)


def test_publish_json_prints_the_published_record(kestro, signed_in, work, tmpdir_env):
    make_project(work)
    record = {**PUBLISHED, "url": "https://hub.example/bp", "created": "2026-01-02"}
    signed_in.script("POST", "/package", 200, record)
    r = kestro.run("bprint", "publish", "--json", cwd=work)
    assert r.returncode == 0, err(r)
    assert json.loads(r.stdout) == record
    assert err(r) == "Publishing `bp`...\n"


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
    assert out(r) == (NOTICE + f"Refactoring `{native_path(work / 'mod')}`...\n"
                      f"Refactored files saved to {native_path(work / 'out')}\n")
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
    assert out(r) == (NOTICE + QUESTION + f"Refactoring `{native_path(work)}`...\n"
                      f"Refactored files saved to {native_path(work)}\n")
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
    assert out(r).endswith(f"Refactored files saved to {native_path(work / 'out')}\n")


def test_prepare_without_top_level_tf(kestro, signed_in, work, tmpdir_env):
    (work / "deep" / "nested").mkdir(parents=True)
    (work / "deep" / "nested" / "main.tf").write_text("#\n")
    (work / "deep" / "MAIN.TF").write_text("#\n")
    r = kestro.run("bprint", "prepare", "-s", "deep", "-o", "out", cwd=work)
    assert r.returncode == 1, r
    assert out(r) == NOTICE + f"Unable to locate `.tf` files at `{native_path(work / 'deep')}\n`"
    assert signed_in.calls() == []


def test_prepare_missing_source_folder(kestro, signed_in, work, tmpdir_env):
    r = kestro.run("bprint", "prepare", "-s", "missing", "-o", "out", cwd=work)
    assert r.returncode == 1
    assert err(r).startswith("Error: failed to read files from folder: ")


def test_prepare_failed_upload_leaves_no_temporary_archive(kestro, signed_in, work, tmpdir_env):
    make_tf(work / "mod")
    answer_zip(signed_in, json.dumps(platform_error(500, "Internal Server Error", "nope")).encode(), 500)
    r = kestro.run("bprint", "prepare", "-s", "mod", "-o", "out", cwd=work)
    assert r.returncode == 1
    assert err(r).startswith(
        "Error: failed to post rescue extraction: StatusCode: 500, Error: Internal Server Error, Message: nope\n")
    assert "Refactored files saved" not in out(r)
    assert list(tmpdir_env.iterdir()) == []


def zip_entries(entries):
    """A zip of (name, data, unix mode) entries; a name ending in "/" is a folder."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6))
            info.create_system = 3
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_STORED if name.endswith("/") else zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()


def declaring(data, name, size):
    """data (a zip) with the uncompressed size of the entry name rewritten to
    size in its local header and its central directory record."""
    b = bytearray(data)
    raw = name.encode()
    for sig, name_at, size_at in ((b"PK\x03\x04", 30, 22), (b"PK\x01\x02", 46, 24)):
        at = 0
        while (at := b.find(sig, at)) >= 0:
            if b[at + name_at:at + name_at + len(raw)] == raw:
                b[at + size_at:at + size_at + 4] = size.to_bytes(4, "little")
            at += 4
    return bytes(b)


BOMB = zip_entries([("main.tf", "# refactored\n", 0o100644), ("zeros.tf", b"\0" * (64 << 20), 0o100644)])
LIAR = declaring(zip_entries([("main.tf", "# refactored\n", 0o100644),
                              ("liar.tf", b"\0" * (8 << 20), 0o100644)]), "liar.tf", 10)


@pytest.mark.parametrize("answer, cause", [
    pytest.param(b"this is not a zip", "zip: Not a zip archive", id="not-a-zip"),
    pytest.param(zip_bytes([("ok.tf", "#"), ("../evil.tf", "#")]), "illegal file path: ../evil.tf", id="climbing"),
    # 64 MiB of zeros in a 64 KiB answer: refused before anything is written.
    pytest.param(BOMB, f"archive too large: its files hold {(64 << 20) + 13} bytes in {len(BOMB)} bytes of archive, "
                       "more than 100 times its size", id="expansion"),
    # An entry that holds more than it declares: cut off at its size, and
    # nothing of the answer is left (what came before it neither).
    pytest.param(LIAR, "read liar.tf: more data than the 10 bytes it declares", id="size-lie"),
    # The answer may plant nothing that another program runs.
    pytest.param(zip_entries([("main.tf", "#", 0o100644), (".git/hooks/pre-commit", "#!/bin/sh\n", 0o100644)]),
                 "illegal file path: .git/hooks/pre-commit lies in the dot-folder .git", id="git-hook"),
    pytest.param(zip_entries([("main.tf", "#", 0o100644), ("mod/.terraform/", "", 0o40755)]),
                 "illegal file path: mod/.terraform/ lies in the dot-folder .terraform", id="dot-folder"),
    pytest.param(zip_entries([("main.tf", "#", 0o100644), ("x/../.git/config", "[core]\n", 0o100644)]),
                 "illegal file path: x/../.git/config lies in the dot-folder .git", id="dot-folder-cleaned"),
    pytest.param(zip_entries([("main.tf", "#", 0o100644), ("sub/.git", "gitdir: ../evil\n", 0o100644)]),
                 "illegal file path: sub/.git would be read by git as a repository link", id="gitlink"),
    pytest.param(zip_entries([("main.tf", "#", 0o100644), ("run.sh", "#!/bin/sh\n", 0o100755)]),
                 "illegal file mode: run.sh is executable (0755)", id="executable"),
])
def test_prepare_refused_answers_keep_the_received_archive(kestro, signed_in, work, tmpdir_env, answer, cause):
    make_tf(work / "mod")
    answer_zip(signed_in, answer)
    r = kestro.run("bprint", "prepare", "-s", "mod", "-o", "out", cwd=work, timeout=30)
    assert r.returncode == 1
    assert "Refactored files saved" not in out(r)
    # The received archive stays in the temporary folder, named in the error.
    kept = list(tmpdir_env.iterdir())
    assert len(kept) == 1 and kept[0].name.endswith("_output.zip"), kept
    assert kept[0].read_bytes() == answer
    assert err(r).startswith(f"Error: failed to unpack output file: {cause} "
                             f"(the received archive is kept at {native_path(kept[0])})\n")
    # Nothing of it is written, not even the output folder.
    assert sorted(p.name for p in work.iterdir()) == ["mod"]
    assert not (work / "evil.tf").exists()


def test_prepare_in_place_cannot_plant_a_git_hook(kestro, signed_in, work, tmpdir_env):
    make_tf(work)
    (work / ".git" / "hooks").mkdir(parents=True)
    answer_zip(signed_in, zip_entries([("main.tf", "# refactored\n", 0o100644),
                                       (".git/hooks/pre-commit", "#!/bin/sh\necho owned\n", 0o100755)]))
    r = kestro.run("bprint", "prepare", cwd=work, input="y\n", timeout=30)
    assert r.returncode == 1
    assert "illegal file path: .git/hooks/pre-commit lies in the dot-folder .git" in err(r)
    assert list((work / ".git" / "hooks").iterdir()) == []
    assert (work / "main.tf").read_text() == "# original\n", "nothing is written from a refused answer"


def rewritten(data, name, field, value):
    """data (a zip) with one header field of the entry name set to value, in
    its local header and in its central directory record."""
    b = bytearray(data)
    raw = name.encode()
    fields = {"flags": (6, 8, 2), "method": (8, 10, 2), "crc": (14, 16, 4)}
    local_at, central_at, width = fields[field]
    for sig, name_at, at in ((b"PK\x03\x04", 30, local_at), (b"PK\x01\x02", 46, central_at)):
        pos = 0
        while (pos := b.find(sig, pos)) >= 0:
            if b[pos + name_at:pos + name_at + len(raw)] == raw:
                b[pos + at:pos + at + width] = value.to_bytes(width, "little")
            pos += 4
    return bytes(b)


def tree_of(folder):
    """Every path below folder with its content (None for a folder) and mode."""
    return {str(p.relative_to(folder)): (None if p.is_dir() else p.read_bytes(), p.stat().st_mode & 0o777)
            for p in sorted(folder.rglob("*"))}


def leftovers(folder):
    return [str(p) for p in folder.rglob(".kestro-*")]


GOOD = [("main.tf", "# refactored\n", 0o100644), ("mod/net.tf", "# net\n", 0o100644)]
LATER_FAILURES = {
    # answer -> what the error says; the failing entry comes after good ones
    "bad-crc": (rewritten(zip_entries(GOOD + [("z.tf", "# last\n", 0o100644)]), "z.tf", "crc", 0x12345678),
                "read z.tf: CRC error"),
    "size-lie": (declaring(zip_entries(GOOD + [("liar.tf", b"\0" * (1 << 20), 0o100644)]), "liar.tf", 10),
                 "read liar.tf: more data than the 10 bytes it declares"),
    "encrypted": (rewritten(zip_entries(GOOD + [("z.tf", "#", 0o100644)]), "z.tf", "flags", 1),
                  "unsupported entry: z.tf is encrypted"),
    "unknown-method": (rewritten(zip_entries(GOOD + [("z.tf", "#", 0o100644)]), "z.tf", "method", 12),
                       "unsupported entry: z.tf is compressed with method 12"),
    "file-and-folder": (zip_entries(GOOD + [("mod", "a file where a folder is", 0o100644)]),
                        "cannot write mod: a folder of that name is in the way"),
    "name-too-long": (zip_entries(GOOD + [("n" * 300 + ".tf", "#", 0o100644)]),
                      "illegal file path: " + "n" * 160),
}


@pytest.mark.parametrize("existing", [True, False], ids=["over-files", "new-folder"])
@pytest.mark.parametrize("case", list(LATER_FAILURES))
def test_prepare_writes_all_of_the_answer_or_nothing(kestro, signed_in, work, tmpdir_env, case, existing):
    make_tf(work / "mod")
    answer, cause = LATER_FAILURES[case]
    output = work / "out"
    if existing:
        make_tf(output)
        (output / "main.tf").write_text("# the user's own\n")
    before = tree_of(output) if existing else None
    answer_zip(signed_in, answer)
    r = kestro.run("bprint", "prepare", "-s", "mod", "-o", "out", cwd=work, timeout=60)
    assert r.returncode == 1, r
    assert err(r).startswith(f"Error: failed to unpack output file: {cause}"), err(r)
    # Nothing of the user's replaced, nothing made kept, no temporary file
    # anywhere: the output folder is as it was, or not there at all.
    if existing:
        assert tree_of(output) == before
    else:
        assert not output.exists()
    assert sorted(p.name for p in work.iterdir()) == sorted(["mod"] + (["out"] if existing else []))
    assert leftovers(work) == []


def test_prepare_refuses_names_past_the_systems_path_limit(kestro, signed_in, work, tmpdir_env):
    # 32,700 folders deep (65 KB): their creation once recursed once per
    # folder and overflowed the stack. Such a name is refused before any
    # folder of it is made.
    deep = "d/" * 32700 + "f.tf"
    make_tf(work / "mod")
    answer_zip(signed_in, zip_entries([("main.tf", "# refactored\n", 0o100644), (deep, "#", 0o100644)]))
    r = kestro.run("bprint", "prepare", "-s", "mod", "-o", "out", cwd=work, timeout=60)
    assert r.returncode == 1, r
    line = err(r).splitlines()[0]
    assert line.startswith("Error: failed to unpack output file: illegal file path: d/d/d/"), line[:300]
    # Counted as the system counts a path: bytes on Linux, UTF-16 code units on Windows.
    assert f"\u2026 ({len(deep)} bytes) is too long: " in line and " with the destination's path" in line
    assert len(line) < 1000, "the error shows the name cut short"
    assert sorted(p.name for p in work.iterdir()) == ["mod"]
    # A deep name within the limit is written, folder by folder (Windows takes
    # 259 characters a path where its long paths are not switched on).
    within = "d/" * (40 if WINDOWS else 300) + "f.tf"
    answer_zip(signed_in, zip_entries([("main.tf", "# refactored\n", 0o100644), (within, "# deep\n", 0o100644)]))
    r = kestro.run("bprint", "prepare", "-s", "mod", "-o", "out", cwd=work, timeout=60)
    assert r.returncode == 0, r
    assert (work / "out" / within).read_text() == "# deep\n"


@pytest.mark.parametrize("name", [".", "x/..", "./", "a/./../"])
def test_prepare_refuses_an_entry_that_names_the_output_folder(kestro, signed_in, work, tmpdir_env, name):
    # A file entry "." once had its temporary file made beside the output
    # folder, in its parent.
    make_tf(work / "mod")
    answer_zip(signed_in, zip_bytes([("main.tf", "# refactored\n"), (name, "x" * 1000)]))
    r = kestro.run("bprint", "prepare", "-s", "mod", "-o", "out", cwd=work, timeout=30)
    assert r.returncode == 1, r
    assert err(r).startswith(
        f"Error: failed to unpack output file: illegal file path: {name} is the destination folder itself"), err(r)
    assert sorted(p.name for p in work.iterdir()) == ["mod"]


def many_files_zip(count, size):
    """count stored files of incompressible bytes at the top level: slow
    enough to unpack that a signal lands while it is under way."""
    buf = io.BytesIO()
    chunk = os.urandom(size)
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        for i in range(count):
            info = zipfile.ZipInfo(f"f{i:05}.tf", (2024, 1, 2, 3, 4, 6))
            info.create_system = 3
            info.external_attr = 0o100644 << 16
            z.writestr(info, chunk[i % 97:] + chunk[:i % 97])
    return buf.getvalue()


@pytest.mark.posix_only(SIGTERM)
@pytest.mark.parametrize("existing", [True, False], ids=["over-files", "new-folder"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["int", "term", "hup"])
def test_prepare_ended_while_unpacking_leaves_the_output_as_it_was(kestro, signed_in, work, tmpdir_env, sig, existing):
    make_tf(work / "mod")
    output = work / "out"
    if existing:
        make_tf(output)
        for i in range(0, 6000, 7):
            (output / f"f{i:05}.tf").write_text(f"# the user's own {i}\n")
    before = tree_of(output) if existing else None
    answer_zip(signed_in, many_files_zip(6000, 8 << 10))
    proc = subprocess.Popen([KESTRO_BIN, "bprint", "prepare", "-s", "mod", "-o", "out"], cwd=work, env=kestro.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # The answer's files appear beside the old ones, or in a folder of
        # their own beside the output folder that is to be.
        where = output if existing else work
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None and \
                not any(p.name.startswith(".kestro-") for p in where.iterdir()):
            time.sleep(0.002)
        assert proc.poll() is None, "the unpacking was over before it could be interrupted"
        proc.send_signal(sig)
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1, stderr
    assert "Refactored files saved" not in stdout.decode()
    if existing:
        assert tree_of(output) == before
    else:
        assert not output.exists()
    assert leftovers(work) == []
    assert list(tmpdir_env.iterdir()) == [], "the archives of the run are removed"


@pytest.mark.parametrize("source, output", [
    ("{work}/mod/", "{work}/mod"),
    ("{work}/./mod", "mod"),
    ("{work}/x/../mod", "{work}/mod//"),
])
def test_prepare_asks_for_every_spelling_of_the_same_folder(kestro, signed_in, work, tmpdir_env, source, output):
    make_tf(work / "mod")
    answer_zip(signed_in)
    r = kestro.run("bprint", "prepare", "-s", source.format(work=work), "-o", output.format(work=work), cwd=work,
                   input="n\n")
    # Declined: nothing was refactored, so the run fails.
    assert r.returncode == 1, r
    assert out(r) == NOTICE + QUESTION
    assert signed_in.calls() == []
    assert (work / "mod" / "main.tf").read_text() == "# original\n"


def test_prepare_packs_a_linked_source_folder(kestro, signed_in, work, tmpdir_env):
    make_tf(work / "real")
    (work / "linkmod").symlink_to("real")
    answer_zip(signed_in)
    r = kestro.run("bprint", "prepare", "-s", "linkmod", "-o", "out", cwd=work)
    assert r.returncode == 0, r
    parts = multipart_parts(signed_in.last("POST", "/rescue/tf/extract"))
    assert zip_of(parts[0].data).namelist() == ["linkmod/", "linkmod/main.tf", "linkmod/sub/",
                                                "linkmod/sub/inner.tf", "linkmod/variables.tf"]


def test_prepare_stops_at_the_gate(kestro, platform, work):
    make_tf(work)
    r = kestro.run("bprint", "prepare", cwd=work)
    assert r.returncode == 1, r
    assert out(r) == GATE
    assert platform.calls() == []
