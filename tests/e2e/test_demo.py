"""The README's first command: the main job against the local emulator, and
the emulator itself as kestro meets it (run by hand or by scripts/demo).

Runs scripts/demo with the binary under test, so the walkthrough cannot rot."""

import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from conftest import KESTRO_BIN, err, out
from fakes.emulator import AWS_ACCOUNT, AWS_REGION, PLATFORM_ROLE, Emulator

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "scripts" / "demo"
SETPRIV = shutil.which("setpriv")


def demo_env(home, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KESTRO_", "AWS_"))}
    env.update(KESTRO_BIN=KESTRO_BIN, HOME=str(home), TMPDIR=str(home), TERM="xterm")
    env.update(extra)
    return env


# A run of scripts/demo with Chromium makes a folder of its own right under
# /tmp (kestro-demo.*), and the walkthrough checks that none is left there:
# in a parallel run (pytest-xdist) those runs go one after another, on one
# worker.
DEMO_IN_TMP = pytest.mark.xdist_group("demo-in-tmp")


def run_demo(env, script=DEMO, prefix=()):
    return subprocess.run([*prefix, "bash", str(script)], env=env, capture_output=True, timeout=600,
                          stdin=subprocess.DEVNULL)


# What the walkthrough shows of each step, in order.
MAIN_JOB = [
    "$ kestro login\n",
    "Logged in successfully",
    "You're identified as demo-user.",
    "Configuration saved successfully.",
    "✓ demo-blueprint published successfully.",
    "total 1\n1.0.0   demo-blueprint",
    "✓ `production` environment created successfully with ID: env-1",
    "$ kestro setup aws --env production\n"
    f"`Velakestro` is ready to be installed on an AWS account #{AWS_ACCOUNT}, proceed? [Yn] ",
    f"🎊 `Velakestro` installed successfully on an AWS account #{AWS_ACCOUNT}\n✅ `Velakestro` saved successfully\n",
    f"$ kestro clouds ls\ntotal 1\ncloud-1   {AWS_ACCOUNT}   aws-{AWS_ACCOUNT}   {PLATFORM_ROLE}   \n",
    "Validating `demo-blueprint@1.0.0` installation...",
    "Planning 3 deployments for `demo-blueprint@1.0.0`:",
    "`demo-blueprint@1.0.0` is ready, proceed installation? [Yn]",
    "Installing `demo-blueprint@1.0.0`...",
    "`demo-blueprint@1.0.0` installed successfully.",
    "/graph?artifact=ad-1&blueprint=bd-1&environment=production",
    f"$ kestro env ls\ntotal 1\nenv-1   production   {AWS_ACCOUNT}   production   \n",
    "✓ Logged out successfully.",
    "The main job ran end to end against the local emulator.\n",
]


def assert_main_job(text):
    at = 0
    for expected in MAIN_JOB:
        found = text.find(expected, at)
        assert found >= 0, f"{expected!r} after position {at} of:\n{text}"
        at = found + len(expected)


@DEMO_IN_TMP
def test_walkthrough_runs_the_main_job_end_to_end(tmp_path):
    own_folders = set(Path("/tmp").glob("kestro-demo.*"))
    r = run_demo(demo_env(tmp_path))
    text = out(r)
    assert r.returncode == 0, text + err(r)
    # With a binary given there is nothing to build: the steps come first.
    assert text.startswith("The browser step runs in headless Chromium.\n\n$ kestro login\n" if
                           os.access("/usr/bin/chromium", os.X_OK) else
                           "The browser step runs in a plain HTTP client (Chromium is not installed).\n\n")
    assert_main_job(text)
    # The walkthrough's own home folder is gone, and the caller's untouched.
    assert not (tmp_path / ".kestro").exists()
    # Nothing is left in the temporary folder, the browser's folders
    # (org.chromium.Chromium.*) included, nor in the short one the browser
    # gets for its sockets.
    assert list(tmp_path.iterdir()) == []
    assert set(Path("/tmp").glob("kestro-demo.*")) == own_folders
    # A pipe gets plain text, without the bold of a terminal.
    assert "\x1b" not in text


# --- the demo's own output --------------------------------------------------------

def demo_tree(tmp_path, cmake_builds):
    """A copy of scripts/demo in a tree of its own, whose package check and
    build (a stand-in for cmake on the PATH) print pages of noise; the build
    either makes build/kestro (a wrapper of the binary under test) or fails."""
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    shutil.copy(DEMO, tree / "scripts" / "demo")
    (tree / "tests").symlink_to(ROOT / "tests")
    (tree / "scripts" / "bootstrap").write_text("for i in $(seq 200); do echo \"bootstrap noise $i\"; done\n")
    tools = tmp_path / "tools"
    tools.mkdir()
    build = ('mkdir -p build && printf "#!/bin/sh\\nexec %s \\"\\$@\\"\\n" >build/kestro && chmod +x build/kestro'
             % KESTRO_BIN)
    cmake = tools / "cmake"
    cmake.write_text("#!/bin/sh\n"
                     "for i in $(seq 100); do echo \"cmake noise $i\"; echo \"warning: cmake noise $i\" >&2; done\n"
                     'case "$*" in *--build*) ' + (build if cmake_builds else 'echo "error: no rule" >&2; exit 2') +
                     ";; esac\n")
    cmake.chmod(0o755)
    return tree, tools


def standin_chromium(folder, record):
    """A Chromium that records its arguments and cannot start."""
    path = Path(folder) / "chromium"
    path.write_text(f'#!/bin/sh\necho "$*" >>"{record}"\nexit 1\n')
    path.chmod(0o755)
    return path


@pytest.mark.posix_only("the demo is a POSIX shell script")
@DEMO_IN_TMP
def test_demo_shows_its_steps_not_the_build(tmp_path):
    """The package check and the build go to build/demo-build.log; and a
    Chromium that cannot start leaves the browser step to the plain client."""
    tree, tools = demo_tree(tmp_path, cmake_builds=True)
    home = tmp_path / "home"
    home.mkdir()
    record = tmp_path / "chromium-args"
    env = demo_env(home, PATH=f"{tools}:{os.environ['PATH']}", KESTRO_DEMO_CHROMIUM=str(standin_chromium(tmp_path,
                                                                                                          record)))
    del env["KESTRO_BIN"]
    r = run_demo(env, tree / "scripts" / "demo")
    text = out(r)
    assert r.returncode == 0, text + err(r)
    assert text.startswith("Checking the packages the build needs (scripts/bootstrap)...\n"
                           "Building kestro (Release, build/kestro)...\n"
                           "The browser step runs in headless Chromium.\n\n$ kestro login\n")
    assert_main_job(text)
    assert "noise" not in text + err(r)
    log = (tree / "build" / "demo-build.log").read_text()
    assert "bootstrap noise 200" in log and "warning: cmake noise 100" in log
    args = record.read_text()
    assert "--headless" in args
    # Chromium cannot sandbox itself for root; nobody else loses the sandbox
    # (test_demo_keeps_chromium_sandboxed_for_other_users).
    assert ("--no-sandbox" in args) == (os.geteuid() == 0)


@pytest.mark.posix_only("the demo is a POSIX shell script")
@pytest.mark.parametrize("failing, message", [("bootstrap", "The package check failed"),
                                              ("cmake", "The build failed")])
def test_demo_names_the_log_of_a_failed_build(tmp_path, failing, message):
    tree, tools = demo_tree(tmp_path, cmake_builds=False)
    if failing == "bootstrap":
        (tree / "scripts" / "bootstrap").write_text('echo "E: Unable to locate package cmake" >&2; exit 100\n')
    home = tmp_path / "home"
    home.mkdir()
    env = demo_env(home, PATH=f"{tools}:{os.environ['PATH']}")
    del env["KESTRO_BIN"]
    r = run_demo(env, tree / "scripts" / "demo")
    log = tree / "build" / "demo-build.log"
    assert r.returncode == 1
    steps = ["Checking the packages the build needs (scripts/bootstrap)...\n",
             "Building kestro (Release, build/kestro)...\n"]
    assert out(r) == "".join(steps[:1 if failing == "bootstrap" else 2])
    assert err(r) == f"{message}; its log is {log}\n"
    assert ("E: Unable to locate package cmake" if failing == "bootstrap" else "error: no rule") in log.read_text()
    assert not (tree / "build" / "kestro").exists()


@pytest.mark.posix_only("another user's rights through setpriv")
@DEMO_IN_TMP
def test_demo_keeps_chromium_sandboxed_for_other_users(tmp_path):
    if os.geteuid() != 0 or not SETPRIV:
        pytest.skip("needs root and setpriv to run the demo as another user")
    # The other user's own folder: tmp_path is root's alone.
    home = Path(tempfile.mkdtemp(prefix="kestro-demo-user-"))
    try:
        os.chown(home, 65534, 65534)
        record = home / "chromium-args"
        env = demo_env(home, KESTRO_DEMO_CHROMIUM=str(standin_chromium(home, record)))
        r = run_demo(env, prefix=[SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups"])
        assert r.returncode == 0, out(r) + err(r)
        assert_main_job(out(r))
        args = record.read_text()
        assert "--headless" in args and "--no-sandbox" not in args
        assert sorted(p.name for p in home.iterdir()) == ["chromium", "chromium-args"]
    finally:
        shutil.rmtree(home)


# --- the emulator, as kestro meets it ------------------------------------------

@pytest.fixture
def emulator():
    emu = Emulator()
    yield emu
    emu.stop()


@pytest.fixture
def user(kestro, emulator):
    """kestro with the emulator's settings, signed in as its user."""
    kestro.env.update(emulator.settings())
    kestro.write_settings(f"token: Bearer {emulator.identity.token(sub='demo-user')}\nuserid: demo-user\n")
    return kestro


def publish(kestro, tmp_path, name, version):
    project = tmp_path / f"{name}-{version}"
    (project / "src" / "terraform").mkdir(parents=True)
    (project / "src" / "terraform" / "main.tf").write_text('output "hello" { value = "world" }\n')
    (project / "kestro.json").write_text(json.dumps({"name": name, "version": version,
                                                     "native": {"type": "terraform", "path": "./src/terraform/"}}))
    r = kestro.run("bprint", "publish", cwd=project)
    assert r.returncode == 0, out(r) + err(r)


def test_every_install_starts_a_task_that_asks_for_approval(user, emulator, tmp_path):
    publish(user, tmp_path, "web", "1.0.0")
    publish(user, tmp_path, "web", "1.1.0")
    assert user.run("env", "create", "--name", "staging").returncode == 0
    # The first asks, the second approves through --yes and, named without a
    # version, installs the newest.
    for n, (ref, flags, answer, approval) in enumerate([
        ("web@1.0.0", [], "y\n", "`web@1.0.0` is ready, proceed installation? [Yn]\n"
                                 f"  - Review Plan Page: {emulator.webapp.url}/plans/bd-1?view-only=true\n"),
        ("web", ["--yes"], None, "`web` is ready, the plan is approved by --yes."),
    ], start=1):
        r = user.run("install", ref, "-e", "staging", *flags, input=answer)
        text = out(r)
        assert r.returncode == 0, text + err(r)
        at = 0
        for expected in [f"Validating `{ref}` installation...\n", f"Planning 3 deployments for `{ref}`:\n",
                         approval, f"Installing `{ref}`...\n", f"`{ref}` installed successfully.\n",
                         f"  - {emulator.webapp.url}/graph?artifact=ad-{n}&blueprint=bd-{n}&environment=staging\n"]:
            found = text.find(expected, at)
            assert found >= 0, f"{expected!r} in install {n}:\n{text}"
            at = found + len(expected)
        assert len(emulator.platform.calls("POST", f"/deployment/bd-{n}/approve")) == 1
    assert [(i.version, i.completed) for i in emulator.installations.values()] == [("1.0.0", True), ("1.1.0", True)]
    r = user.run("bprint", "status", "web")
    assert out(r) == "\nInformation about `web`.\n  Version: 1.1.0\n  In use: true\n  Downloaded: true\n"


def test_unknown_names_get_the_platforms_error_answer(user, emulator, tmp_path):
    publish(user, tmp_path, "web", "1.0.0")
    for name in ("staging", "old"):
        assert user.run("env", "create", "--name", name).returncode == 0
    assert user.run("env", "disable", "--slug", "old", "--y").returncode == 0

    def refused(status, name, message):
        return f"StatusCode: {status}, Error: {name}, Message: {message}"

    for args, stream, want in [
        (["install", "nope", "-e", "staging"], err,
         "Error: ☓ failed to apply `nope`. Error: " + refused(404, "Not Found", "blueprint nope not found") + ".\n"),
        (["install", "web@2.0.0", "-e", "staging"], err, "Error: ☓ failed to apply `web@2.0.0`. Error: " +
         refused(404, "Not Found", "blueprint web has no version 2.0.0") + ".\n"),
        (["install", "web", "-e", "prod"], err,
         "Error: ☓ failed to apply `web`. Error: " + refused(404, "Not Found", "environment prod not found") + ".\n"),
        (["install", "web", "-e", "old"], err, "Error: ☓ failed to apply `web`. Error: " +
         refused(400, "Bad Request", "environment old is disabled") + ".\n"),
        (["install", "web"], err, "Error: ☓ failed to apply `web`. Error: " + refused(
            400, "Bad Request", "no environment given and no default environment: name one with --env") + ".\n"),
        (["bprint", "view", "nope"], err, "Error: failed to fetch package versions: " +
         refused(404, "Not Found", "blueprint nope not found") + "\n"),
        (["bprint", "status", "nope"], out, "Failed to get status for `nope`. Ended with error: " +
         refused(404, "Not Found", "blueprint nope not found") + ".\n"),
        (["env", "enable", "--slug", "prod"], out, " enabling environment...\n☓ failed to enable environment: " +
         refused(404, "Not Found", "environment prod not found") + "\n"),
        (["env", "create", "--name", "staging"], err, "Error: ☓ failed to create environment: " +
         refused(409, "Conflict", "environment staging already exists") + "\n"),
    ]:
        r = user.run(*args)
        assert r.returncode == 1, args
        assert stream(r).startswith(want), (args, stream(r))
    # Nothing was started for any of them.
    assert emulator.installations == {}
    assert emulator.platform.calls("GET", "/task/task-1/status") == []


def test_setup_aws_connects_the_account_of_the_printed_keys(user, emulator):
    assert user.run("env", "create", "--name", "production").returncode == 0
    proceed = f"`Velakestro` is ready to be installed on an AWS account #{AWS_ACCOUNT}, proceed? [Yn] "
    r = user.run("setup", "aws", "--env", "production", input="y\n")
    assert (r.returncode, out(r)) == (0, proceed + "Installing `Velakestro`...\n"
                                      f"🎊 `Velakestro` installed successfully on an AWS account #{AWS_ACCOUNT}\n"
                                      "✅ `Velakestro` saved successfully\n"), err(r)
    stack = emulator.aws.stacks["VelakestroSetup"]
    assert stack.startswith(f"arn:aws:cloudformation:{AWS_REGION}:{AWS_ACCOUNT}:stack/VelakestroSetup/")
    create, = emulator.aws.calls("CreateStack")
    assert (create.param("TemplateURL"), create.param("Parameters.member.2.ParameterValue")) == (
        emulator.webapp.template_url, emulator.external_id)
    assert out(user.run("clouds", "ls")) == (f"total 1\ncloud-1   {AWS_ACCOUNT}   aws-{AWS_ACCOUNT}   "
                                             f"{PLATFORM_ROLE}   \n\n")
    assert f"env-1   production   {AWS_ACCOUNT}   production" in out(user.run("env", "ls"))

    # The same account again: AWS refuses the stack, nothing more is registered.
    r = user.run("setup", "aws", "-y")
    assert r.returncode == 1
    assert out(r).startswith(f"Installing `Velakestro`...\nCouldn't install `Velakestro` on an AWS account "
                             f"`{AWS_ACCOUNT}`:\n  RequestID: ")
    assert out(r).endswith("\n  Message: Stack [VelakestroSetup] already exists\n")
    assert len(emulator.platform.state["clouds"]) == 1


def test_setup_aws_through_a_vendor(user, emulator):
    r = user.run("setup", "aws", "--vendor", "zzz", "-y")
    assert (r.returncode, out(r)) == (1, "Setup script not found for vendor")
    assert emulator.aws.calls("CreateStack") == []
    r = user.run("setup", "aws", "--vendor", "acme", "-y")
    assert (r.returncode, out(r)) == (0, "Installing `Acme`...\n"
                                      f"🎊 `Acme` installed successfully on an AWS account #{AWS_ACCOUNT}\n"
                                      "✅ `Velakestro` saved successfully\n"), err(r)
    assert "AcmeSetup" in emulator.aws.stacks
    assert emulator.platform.last("POST", "/vendor/setup").json()["vendor"] == "acme"
    assert [c["cloud_account"] for c in emulator.platform.state["clouds"]] == [AWS_ACCOUNT]


@pytest.mark.posix_only("the printed settings are POSIX shell lines")
def test_emulator_program_prints_settings_a_shell_takes(tmp_path):
    env_file = tmp_path / "emulator.env"
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRO_")}
    env["KESTRO_EMULATOR_ENV_FILE"] = str(env_file)
    proc = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tests" / "e2e" / "fakes" / "emulator.py")], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith("Stop it with Ctrl+C."):
                break
        assert lines[0] == "Velakestro platform emulator running on 127.0.0.1. Point kestro at it with:", lines
        exports = [line for line in lines if line.startswith("export ")]
        assert env_file.read_text().splitlines() == exports
        assert stat.S_IMODE(env_file.stat().st_mode) == 0o600  # it holds the AWS keys
        # What a shell makes of them, read back through the shell itself.
        shown = subprocess.run(["bash", "-c", f'. "{env_file}" && env -0'], capture_output=True, check=True,
                               env={"PATH": os.environ["PATH"], "AWS_SESSION_TOKEN": "a real session"}).stdout
        settings = dict(item.split("=", 1) for item in shown.decode().split("\0") if "=" in item)
        for name in ("KESTRO_BACKEND_API_URL", "KESTRO_JWKS_URL", "KESTRO_REDIRECT_URL_LOGIN",
                     "KESTRO_BASE_WEBAPP_URL", "KESTRO_GITHUB_API_URL", "KESTRO_MIXPANEL_API_URL",
                     "AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL_CLOUDFORMATION"):
            assert settings[name].startswith("http://127.0.0.1:"), name
        assert settings["AWS_ACCESS_KEY_ID"].startswith("AKIA") and len(settings["AWS_SECRET_ACCESS_KEY"]) >= 30
        assert (settings["AWS_REGION"], settings["AWS_SESSION_TOKEN"]) == (AWS_REGION, "")
        assert Path(settings["BROWSER"]).name == "handoff_browser.py" and os.access(settings["BROWSER"], os.X_OK)
        assert settings["KESTRO_SERVER_PORT"].startswith(":")
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
        assert proc.stderr.read() == ""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_emulator_serves_the_pages_kestro_links_to(user, emulator, tmp_path):
    publish(user, tmp_path, "web", "1.0.0")
    publish(user, tmp_path, "web", "1.1.0")
    base = emulator.webapp.url
    assert f"{base}/blueprints/web" in out(user.run("bprint", "search", "-q", "web"))
    for path, words in [
        ("/blueprints/web", "web, versions: 1.0.0, 1.1.0."),
        ("/plans/bd-1?view-only=true", "Plan of blueprint deployment bd-1 (view only: true)"),
        ("/graph?artifact=ad-1&blueprint=bd-1&environment=production",
         "artifact = ad-1, blueprint = bd-1, environment = production"),
        ("/plan/bd-1", "Log of blueprint deployment bd-1"),
    ]:
        with urllib.request.urlopen(base + path, timeout=10) as r:
            assert r.status == 200
            assert words in r.read().decode()
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(base + "/blueprints/nope", timeout=10)
    assert refused.value.code == 404


def test_emulator_keeps_every_call_local(tmp_path, emulator):
    """Its settings name every address kestro talks to: usage events, once
    switched on, go to its own stand-in, and the callback port is free."""
    import socket

    from conftest import Kestro

    settings = emulator.settings()
    assert settings["KESTRO_MIXPANEL_API_URL"] == emulator.mixpanel.url
    port = int(settings["KESTRO_SERVER_PORT"].lstrip(":"))
    with socket.socket() as s:
        s.bind(("127.0.0.1", port))  # free
    home = tmp_path / "home"
    home.mkdir()
    k = Kestro(home)
    k.env.update(settings)
    assert k.run("telemetry", "enable").returncode == 0
    assert k.run("version").returncode == 0
    assert [e["properties"]["command"] for e in emulator.mixpanel.events()] == ["kestro version"]
