"""The README's first command: the main job against the local emulator.

Runs scripts/demo with the binary under test, so the walkthrough cannot rot."""

import os
import subprocess
from pathlib import Path

from conftest import KESTRO_BIN

ROOT = Path(__file__).resolve().parents[2]


def test_walkthrough_runs_the_main_job_end_to_end(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRO_")}
    env.update(KESTRO_BIN=KESTRO_BIN, HOME=str(tmp_path), TMPDIR=str(tmp_path), TERM="xterm")
    own_folders = set(Path("/tmp").glob("kestro-demo.*"))
    r = subprocess.run(["bash", str(ROOT / "scripts" / "demo")], env=env, capture_output=True, timeout=600,
                       stdin=subprocess.DEVNULL)
    text = r.stdout.decode()
    assert r.returncode == 0, text + r.stderr.decode()
    for expected in [
        "Logged in successfully",
        "You're identified as demo-user.",
        "Configuration saved successfully.",
        "✓ demo-blueprint published successfully.",
        "total 1\n1.0.0   demo-blueprint",
        "✓ `production` environment created successfully with ID: env-1",
        "Planning 3 deployments for `demo-blueprint@1.0.0`:",
        "`demo-blueprint@1.0.0` installed successfully.",
        "/graph?artifact=ad-1&blueprint=bd-1&environment=production",
        "env-1   production",
        "✓ Logged out successfully.",
        "The main job ran end to end against the local emulator.",
    ]:
        assert expected in text, expected
    # The walkthrough's own home folder is gone, and the caller's untouched.
    assert not (tmp_path / ".kestro").exists()
    # Nothing is left in the temporary folder, the browser's folders
    # (org.chromium.Chromium.*) included, nor in the short one the browser
    # gets for its sockets.
    assert list(tmp_path.iterdir()) == []
    assert set(Path("/tmp").glob("kestro-demo.*")) == own_folders
    # A pipe gets plain text, without the bold of a terminal.
    assert "\x1b" not in text


def test_emulator_serves_the_pages_install_links_to():
    import urllib.request

    from fakes.emulator import Emulator

    emu = Emulator()
    try:
        base = emu.webapp.url
        for path, words in [
            ("/plans/bd-1?view-only=true", "Plan of blueprint deployment bd-1 (view only: true)"),
            ("/graph?artifact=ad-1&blueprint=bd-1&environment=production",
             "artifact = ad-1, blueprint = bd-1, environment = production"),
            ("/plan/bd-1", "Log of blueprint deployment bd-1"),
        ]:
            with urllib.request.urlopen(base + path, timeout=10) as r:
                assert r.status == 200
                assert words in r.read().decode()
    finally:
        emu.stop()


def test_emulator_keeps_every_call_local(tmp_path):
    """Its settings name every address kestro talks to: usage events, once
    switched on, go to its own stand-in, and the callback port is free."""
    import socket

    from conftest import Kestro
    from fakes.emulator import Emulator

    emu = Emulator()
    try:
        settings = emu.settings()
        assert settings["KESTRO_MIXPANEL_API_URL"] == emu.mixpanel.url
        port = int(settings["KESTRO_SERVER_PORT"].lstrip(":"))
        with socket.socket() as s:
            s.bind(("127.0.0.1", port))  # free
        home = tmp_path / "home"
        home.mkdir()
        k = Kestro(home)
        k.env.update(settings)
        assert k.run("telemetry", "enable").returncode == 0
        assert k.run("version").returncode == 0
        assert [e["properties"]["command"] for e in emu.mixpanel.events()] == ["kestro version"]
    finally:
        emu.stop()
