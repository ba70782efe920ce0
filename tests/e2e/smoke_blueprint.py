"""The small Terraform blueprint that the smoke tests of each shipped program
(the Windows program under wine, the static release programs in empty roots)
publish, and what the platform must receive for it. Kept in one place so every
program is held to the same archive."""

import io
import zipfile

from fakes.platform import multipart_parts

PUBLISHED = "Publishing `bp`...\n\u2713 bp published successfully.\n"
PACKAGE_ANSWER = {"name": "bp", "version": "1.0.0", "url": "", "created": "", "verified_at": "", "downloads": 0}
MAIN_TF = b'resource "null_resource" "x" {}\n'


def write_blueprint(work):
    """A blueprint in `work` with a Terraform source and a log file its ignore file leaves out."""
    (work / "src" / "terraform").mkdir(parents=True)
    (work / "kestro.json").write_text('{"name": "bp", "version": "1.0.0", "description": "demo", '
                                      '"native": {"type": "terraform", "path": "./src/terraform/"}}')
    (work / "src" / "terraform" / "main.tf").write_bytes(MAIN_TF)
    (work / "debug.log").write_text("noise\n")
    (work / ".kestroignore").write_text("*.log\n")


def check_published_archive(platform):
    """The upload the platform received holds the blueprint, ignored file left out."""
    parts = multipart_parts(platform.last("POST", "/package"))
    assert [p.name for p in parts] == ["package", "kestro", "private"]
    z = zipfile.ZipFile(io.BytesIO(parts[0].data))
    assert z.testzip() is None
    # Entry names use "/" whatever the platform's separator.
    assert z.namelist() == ["kestro.json", "bp/", "bp/.kestroignore", "bp/kestro.json", "bp/src/",
                            "bp/src/terraform/", "bp/src/terraform/main.tf"]
    assert z.read("bp/src/terraform/main.tf") == MAIN_TF
