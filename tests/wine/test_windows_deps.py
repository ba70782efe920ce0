"""The mirror check and the library stamps of scripts/windows-deps, run in bash with the
script's own functions (sourcing it runs nothing) and stand-ins for apt-cache and the builds.
Neither wine nor the toolchain is needed."""

import subprocess
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEPS = ROOT / "scripts" / "windows-deps"
INSTALLED = "7.88.1-10+deb12u15"


def bash(snippet, env):
    """Runs snippet after sourcing windows-deps, with its `set -euo pipefail`."""
    return subprocess.run(["bash", "-c", f'source "{DEPS}"\n{snippet}'], env=env,
                          capture_output=True, text=True, timeout=60)


@pytest.fixture
def work():
    """A folder of the test's own, removed after it."""
    with tempfile.TemporaryDirectory(prefix="kestro-windows-deps-") as folder:
        yield Path(folder)


@pytest.fixture
def env(work):
    (work / "bin").mkdir()
    return {"PATH": f"{work / 'bin'}:/usr/bin:/bin", "HOME": str(work),
            "KESTRO_WINDOWS_PREFIX": str(work / "cache" / "prefix")}


def fake_apt_cache(work, body):
    tool = work / "bin" / "apt-cache"
    tool.write_text("#!/bin/bash\n" + body)
    tool.chmod(0o755)


# What `apt-cache showsrc curl` prints, with the stanzas of other source packages that build a
# binary package of that name after it: far more than a pipe holds once the version is found.
LONG_TAIL = "head -c 1000000 /dev/zero | tr '\\0' x; echo\n"


@pytest.mark.parametrize("listing,version,on_mirror", [
    # The version's stanza comes first and a long listing follows: a reader that stops at the
    # match leaves apt-cache to die of SIGPIPE, which pipefail turned into "not on the mirror".
    (f"echo 'Package: curl'; echo 'Version: {INSTALLED}'; {LONG_TAIL}", INSTALLED, True),
    (f"echo 'Version: 7.88.1-10+deb12u12'; echo 'Version: {INSTALLED}'", INSTALLED, True),
    ("echo 'Version: 7.88.1-10+deb12u12'; " + LONG_TAIL, INSTALLED, False),
    # Whole lines only: neither a longer version nor another that a regular expression's "." matches.
    (f"echo 'Version: {INSTALLED}5'; echo 'Version: 7x88.1-10+deb12u15'", INSTALLED, False),
    (f"echo 'Version: {INSTALLED}'; exit 100", INSTALLED, False),  # apt-cache failed
])
def test_mirror_check(work, env, listing, version, on_mirror):
    fake_apt_cache(work, listing)
    for _ in range(3):  # it once failed on every run; a race would show here
        r = bash(f'if on_mirror curl "{version}"; then echo listed; else echo missing; fi', env)
        assert (r.returncode, r.stdout) == (0, "listed\n" if on_mirror else "missing\n"), r.stderr


STAND_INS = """
fetch() { PKG_NAME=curl; PKG_VERSION=7.88.1-10+deb12u15; SRCDIR=/nonexistent; }
cmake_lib() { echo "$1" >>"$HOME/builds"; }
step_fake() { cmake_lib curl "$SRCDIR" -DCURL_ZLIB=ON; }
"""


def test_stamps_follow_the_toolchain_and_the_build_step(work, env):
    toolchain = work / "toolchain.cmake"
    toolchain.write_text((ROOT / "cmake" / "mingw-w64.cmake").read_text())
    prefix = Path(env["KESTRO_WINDOWS_PREFIX"])
    prefix.mkdir(parents=True)
    builds = work / "builds"

    def run_step(extra=""):
        r = bash(f'TOOLCHAIN="{toolchain}"\n{STAND_INS}{extra}\nrun_step libcurl4-openssl-dev step_fake', env)
        assert r.returncode == 0, r.stderr
        return r.stderr

    def stamps():
        return sorted(p.name for p in prefix.glob(".built-curl-*"))

    # A stamp the scripts wrote before stamps named how a library was built: that curl may
    # record zlib1.dll's import library, so it is built again.
    (prefix / ".built-curl-7.88.1-10+deb12u15").touch()
    assert "rebuilding curl" in run_step()
    assert builds.read_text() == "curl\n"
    first = stamps()
    assert len(first) == 1 and first[0].startswith(".built-curl-7.88.1-10+deb12u15-")

    assert "already built" in run_step()
    assert builds.read_text() == "curl\n"

    toolchain.write_text(toolchain.read_text() + "set(SOMETHING_ELSE ON)\n")
    assert "rebuilding curl" in run_step()
    assert builds.read_text() == "curl\n" * 2
    second = stamps()
    assert len(second) == 1 and second != first

    run_step('step_fake() { cmake_lib curl "$SRCDIR" -DCURL_ZLIB=OFF; }')
    assert builds.read_text() == "curl\n" * 3
    assert len(stamps()) == 1 and stamps() != second
    times = (prefix.parent / "build-times.tsv").read_text().splitlines()
    assert [line.split("\t")[:2] for line in times] == [["curl", "7.88.1-10+deb12u15"]] * 3


def test_a_step_without_cmake_ignores_the_toolchain(work, env):
    toolchain = work / "toolchain.cmake"
    toolchain.write_text("set(A 1)\n")
    snippet = f'TOOLCHAIN="{toolchain}"\nrecipe step_openssl; recipe step_curl'
    before = bash(snippet, env).stdout.split()
    toolchain.write_text("set(A 2)\n")
    after = bash(snippet, env).stdout.split()
    assert len(before) == 2 and before[0] == after[0] and before[1] != after[1]


def test_comments_of_the_toolchain_rebuild_nothing(work, env):
    toolchain = work / "toolchain.cmake"
    snippet = f'TOOLCHAIN="{toolchain}"\nrecipe step_curl'

    def recipe(text):
        toolchain.write_text(text)
        r = bash(snippet, env)
        assert r.returncode == 0, r.stderr
        return r.stdout.strip()

    base = recipe("set(A 1)\nset(B 2)\n")
    assert recipe("# why A\nset(A 1)\n\n  # why B\nset(B 2)\n") == base
    # A setting is not a comment, wherever a "#" stands in it.
    assert recipe("set(A 1)\nset(B 2) # now\n") != base
    assert recipe("set(A 1)\nset(B 3)\n") != base


def test_a_retired_library_leaves_the_prefix(work, env):
    prefix = Path(env["KESTRO_WINDOWS_PREFIX"])
    build = prefix.parent / "build"
    kept = [prefix / "include" / "minizip" / "zip.h", prefix / "lib" / "libcurl.a",
            prefix / ".built-curl-7.88.1-10+deb12u15-0123456789ab", build / "curl" / "Makefile"]
    gone = [prefix / "include" / "zip.h", prefix / "lib" / "libzip.a",
            prefix / "lib" / "cmake" / "libzip" / "libzip-config.cmake",
            prefix / ".built-libzip-1.7.3-1-17f7f761b221", build / "libzip" / "Makefile",
            build / "libzip.build.log"]
    for f in kept + gone:
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_text("x")
    snippet = 'BUILD="$(dirname "$PREFIX")/build"\nretire libzip include/zip.h lib/libzip.a lib/cmake/libzip'
    r = bash(snippet, env)
    assert r.returncode == 0, r.stderr
    assert "removing libzip" in r.stderr
    assert [f for f in gone if f.exists()] == []
    assert [f for f in kept if not f.exists()] == []
    # Without its stamp the library is not there: nothing to say, nothing removed.
    (prefix / "include" / "zip.h").write_text("another library's")
    r = bash(snippet, env)
    assert (r.returncode, r.stderr) == (0, "")
    assert (prefix / "include" / "zip.h").exists()
