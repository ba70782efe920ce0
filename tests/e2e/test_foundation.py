"""Start-up and shutdown, the version and help rules, the settings file, the
log file, usage telemetry and the setting switches, run on the built binary."""

import json
import os
import re
import shutil
import signal
import stat
import subprocess
import time

import pytest
import yaml

from conftest import WINDOWS, Kestro, assert_owner_only, err, out
from fakes.mixpanel import FakeMixpanel

VERSION_LINE = "kestro CLI by Velakestro version: 1.2.5\n"
LOGO_ROW = re.compile(r"^[█ ]{29}$")


def with_mixpanel(kestro, m):
    return {"KESTRO_MIXPANEL_API_URL": m.url}


# ---- version flag and help rules -------------------------------------------------


@pytest.mark.parametrize(
    "argv0,args,status,stdout_has",
    [
        ("kestro", ["--version"], 0, VERSION_LINE),
        ("./kestro", ["-v"], 0, VERSION_LINE),
        ("/opt/tools/kestro", ["--version"], 0, VERSION_LINE),
        ("kestro", ["version"], 0, VERSION_LINE),
        ("kestro.exe", ["--version"], 1, ""),
        ("C:\\tools\\kestro", ["--version"], 1, ""),
        ("kestro", ["-v", "extra"], 1, ""),
        ("kestro", ["version", "--version"], 1, ""),
    ],
)
def test_version_flag_rule(kestro, argv0, args, status, stdout_has):
    r = kestro.run(*args, argv0=argv0)
    assert r.returncode == status, err(r)
    assert out(r) == stdout_has
    if status == 1:
        assert err(r).startswith("Error: unknown flag: --version") or err(r).startswith(
            "Error: unknown shorthand flag: 'v' in -v"
        )


def logo_lines(text):
    lines = text.split("\n")
    return [l for l in lines if LOGO_ROW.match(l) and "█" in l]


@pytest.mark.parametrize(
    "argv0,args,logo",
    [
        ("kestro", [], True),
        ("kestro", ["--help"], True),
        ("./kestro", ["-h"], True),
        ("kestro", ["help"], False),
        ("kestro", ["telemetry", "--help"], False),
        ("kestro.exe", [], False),
    ],
)
def test_help_rule_and_logo(kestro, argv0, args, logo):
    r = kestro.run(*args, argv0=argv0)
    assert r.returncode == 0, err(r)
    text = out(r)
    if logo:
        assert text.startswith("\n")
        assert len(logo_lines(text)) == 14
        assert "\n\n" in text.split(logo_lines(text)[-1], 1)[1][:2]
    else:
        assert logo_lines(text) == []
    assert "Usage:" in text
    assert err(r) == ""


def test_root_help_lists_visible_commands_only(kestro):
    text = out(kestro.run())
    assert "kestro is a command-line interface (CLI) library designed for DevOps and Platform teams" in text
    assert "For more information, visit [" in text and "] to learn more about Kestro." in text
    assert re.search(r"^  telemetry\s+Manage telemetry settings$", text, re.M)
    assert re.search(r"^  logger\s+Manage logger settings$", text, re.M)
    assert "auto-update" not in text
    assert "completion" not in text


@pytest.mark.parametrize("group", ["telemetry", "logger", "auto-update"])
def test_groups_alone_print_their_help(kestro, group):
    r = kestro.run(group)
    assert r.returncode == 0
    assert f"kestro {group} [command]" in out(r)
    assert "Available Commands:" in out(r)
    # A word that is no subcommand is a mistake a script must see.
    r = kestro.run(group, "no-such-subcommand")
    assert (r.returncode, out(r)) == (1, "")
    assert err(r).startswith(f'Error: unknown command "no-such-subcommand" for "kestro {group}"\n')
    assert f"kestro {group} [command]" in err(r)


def test_logger_help_says_what_each_subcommand_does(kestro):
    text = out(kestro.run("logger"))
    lines = {line.split()[0]: " ".join(line.split()[1:]) for line in text.splitlines() if line.startswith("  ")}
    assert lines["cleanup"] == "Delete the rotated log files"
    assert lines["disable"] == "Disable logger activity"


def test_completion_is_silent(kestro):
    for args in (["completion"], ["completion", "bash"]):
        r = kestro.run(*args)
        assert (r.returncode, out(r), err(r)) == (0, "", "")


def test_unknown_command_and_flag_fail_with_status_1(kestro):
    r = kestro.run("frobnicate")
    assert r.returncode == 1
    assert err(r) == 'Error: unknown command "frobnicate" for "kestro"\nRun \'kestro --help\' for usage.\n'
    r = kestro.run("telemetry", "status", "--nope")
    assert r.returncode == 1
    assert err(r).startswith("Error: unknown flag: --nope\nUsage:\n  kestro telemetry status [flags]")


def test_help_as_a_value_does_not_cut_the_handler_off(kestro):
    # "help" puts the run in help mode, yet the handler still finishes.
    r = kestro.run("telemetry", "enable", "help")
    assert r.returncode == 0
    assert out(r) == "Telemetry is on\n"
    assert "telemetry: true" in kestro.settings_file.read_text()


# ---- first run and the settings file ------------------------------------------


def test_first_run_creates_owner_only_settings(kestro, mixpanel):
    r = kestro.run("version", env=with_mixpanel(kestro, mixpanel))
    assert r.returncode == 0
    assert kestro.settings_file.read_text() == "{}\n"
    assert_owner_only(kestro.settings_file, 0o600)
    assert_owner_only(kestro.settings_dir, 0o700)
    assert not kestro.log_file.exists()
    assert mixpanel.events() == []  # telemetry is off on a first run


@pytest.mark.parametrize(
    "text,contains",
    [
        ("telemetry: [oops\n", "failed to read env config: error reading env config file: "),
        ("telemetry: maybe\n", "failed to read env config: unmarshal env cfg: "),
        ("- a list\n", "failed to read env config: error reading env config file: "),
        # Outside data bounded in depth: an error, never a crash. The file is
        # named ({file}), so the user knows what to mend.
        ("x: &a [*a]\n", "failed to read env config: error reading env config file: {file}: While parsing config: "
                         "yaml: an alias refers to a node that contains it (a recursive alias)\n"),
        ("x: " + "[" * 101 + "]" * 101 + "\n", "failed to read env config: error reading env config file: {file}: "
                                            "While parsing config: yaml: the document is nested deeper than 100 levels\n"),
        # Texts for the user, not library internals.
        ("telemetry: [1]\n", "failed to read env config: unmarshal env cfg: {file}: telemetry: expected true or "
                             "false, got a list\n"),
    ],
)
def test_unreadable_settings_stop_before_any_command(kestro, text, contains):
    kestro.write_settings(text)
    r = kestro.run("telemetry", "enable")
    assert r.returncode == 1
    assert out(r).startswith(contains.replace("{file}", kestro.shown(kestro.settings_file)))
    assert "Telemetry is on" not in out(r)
    assert kestro.settings_file.read_text() == text


@pytest.mark.parametrize("value", ["1e999", "-1e999", "18446744073709551616", '"99999999999999999999"'])
def test_out_of_range_status_interval_fails_no_command(kestro, value):
    # A polling interval too large for any clock once failed every command
    # at start-up, logout included; it counts as the largest (or smallest)
    # number, which the install's polling bounds like any other.
    kestro.write_settings(f"statusinterval: {value}\ntoken: Bearer a.b.c\nuserid: u-1\n")
    r = kestro.run("telemetry", "status")
    assert (r.returncode, out(r)) == (0, "Telemetry is off\n")
    r = kestro.run("logout")
    assert r.returncode == 0, out(r) + err(r)
    settings = yaml.safe_load(kestro.settings_file.read_text())
    assert not settings.get("token")
    assert "statusinterval" in settings  # kept as the user wrote it, not dropped


@pytest.mark.posix_only("mode bits")
def test_wide_settings_are_narrowed_when_read(kestro):
    # A settings file holding the token and its folder, left readable by
    # others (an older version, a copy, a careless chmod), are the owner's
    # alone once any command has read them, before anything writes them.
    kestro.write_settings("token: Bearer a.b.c\n")
    os.chmod(kestro.settings_file, 0o644)
    os.chmod(kestro.settings_dir, 0o755)
    before = kestro.settings_file.read_bytes()
    r = kestro.run("telemetry", "status")
    assert r.returncode == 0
    assert kestro.settings_file.read_bytes() == before
    assert_owner_only(kestro.settings_file, 0o600)
    assert_owner_only(kestro.settings_dir, 0o700)
    # Bits the owner took away stay away: narrowing only ever removes.
    os.chmod(kestro.settings_file, 0o400)
    assert kestro.run("telemetry", "status").returncode == 0
    assert_owner_only(kestro.settings_file, 0o400)


@pytest.mark.parametrize("args", [["--version"], ["help"], ["logout"], ["version"], ["logger", "status"]])
def test_cyclic_settings_are_reported_by_every_command(kestro, args):
    kestro.write_settings("x: &a [*a]\n")
    r = kestro.run(*args)
    assert r.returncode >= 0, "ended by a signal"
    assert out(r) == (f"failed to read env config: error reading env config file: {kestro.shown(kestro.settings_file)}: "
                      "While parsing config: yaml: an alias refers to a node that contains it (a recursive alias)\n")
    assert "AddressSanitizer" not in err(r)


def test_switches_keep_every_other_setting(kestro):
    kestro.write_settings("token: Bearer a.b.c\nport: \"9090\"\nlog: true\nuserid: u-7\nCustomKey: kept\n"
                          "Nested: {InnerKey: 1}\n")
    r = kestro.run("telemetry", "disable")
    assert r.returncode == 0 and out(r) == "Telemetry is off\n"
    # Keys in lower case at every level.
    assert kestro.settings_file.read_text() == (
        'customkey: kept\nlog: true\nnested:\n    innerkey: 1\nport: "9090"\ntelemetry: false\ntoken: Bearer a.b.c\n'
        'userid: u-7\n'
    )
    assert_owner_only(kestro.settings_file, 0o600)


@pytest.mark.not_under_wine("symbolic links: wine shows a Linux link to a Windows program as the file itself")
def test_settings_file_that_is_a_link_is_written_through_it(kestro, tmp_path):
    # Settings kept by a dotfile manager: the link stays, its file changes.
    dotfiles = tmp_path / "dotfiles"
    dotfiles.mkdir()
    (dotfiles / "environment.yaml").write_text("token: Bearer a.b.c\n")
    kestro.settings_dir.mkdir()
    os.symlink(dotfiles / "environment.yaml", kestro.settings_file)
    r = kestro.run("telemetry", "enable")
    assert (r.returncode, out(r)) == (0, "Telemetry is on\n")
    assert kestro.settings_file.is_symlink()
    assert (dotfiles / "environment.yaml").read_text() == "telemetry: true\ntoken: Bearer a.b.c\n"
    assert_owner_only((dotfiles / "environment.yaml"), 0o600)
    assert sorted(p.name for p in dotfiles.iterdir()) == ["environment.yaml"]


SWITCHES = [
    # args, key, value, stdout
    (["telemetry", "enable"], "telemetry", "true", "Telemetry is on\n"),
    (["telemetry", "disable"], "telemetry", "false", "Telemetry is off\n"),
    (["logger", "enable"], "log", "true", "Kestro logging is on\n"),
    (["logger", "disable"], "log", "false", "Kestro logging is off\n"),
    (["auto-update", "enable"], "autoupdate", "true", "Auto-update is on\n"),
    (["auto-update", "disable"], "autoupdate", "false", "Auto-update is off\n"),
]


@pytest.mark.parametrize("args,key,value,text", SWITCHES)
def test_switch_creates_missing_file_with_its_key(kestro, args, key, value, text):
    r = kestro.run(*args)
    assert (r.returncode, out(r)) == (0, text)
    assert kestro.settings_file.read_text() == f"{key}: {value}\n"


STATUSES = [
    (["telemetry", "status"], "telemetry", "Telemetry is on\n", "Telemetry is off\n"),
    (["logger", "status"], "log", "Kestro logging is on\n", "Kestro logging is off\n"),
    (["auto-update", "status"], "autoupdate", "Auto-Update is on\n", "Auto-Update is off\n"),
]


@pytest.mark.parametrize("args,key,on,off", STATUSES)
def test_status_texts(kestro, mixpanel, args, key, on, off):
    env = with_mixpanel(kestro, mixpanel)  # telemetry on sends its event here
    assert out(kestro.run(*args, env=env)) == off  # no file at all
    kestro.write_settings(f"{key}: true\n")
    assert out(kestro.run(*args, env=env)) == on
    kestro.write_settings(f"{key}: false\nother: 1\n")
    assert out(kestro.run(*args, env=env)) == off


def test_logger_switches_and_status_lines_reach_the_log(kestro):
    kestro.run("logger", "enable")
    r = kestro.run("logger", "status")
    assert out(r) == "Kestro logging is on\n"
    records = [__import__("json").loads(l) for l in kestro.log_file.read_text().splitlines()]
    messages = [rec.get("message") for rec in records]
    # The file is made at step 5 of this run, so its first records are dropped.
    assert ">>> starting kestro" not in messages
    assert messages[0] == "Log file exist"
    assert "kestro logger status command" in messages
    assert "Kestro logging is on" in messages
    start = next(rec for rec in records if rec.get("message") == "kestro logger status command")
    assert list(start.keys()) == ["level", "args", "time", "message"]
    port = next(rec for rec in records if rec.get("message") == "set port for callback")
    assert port["port"] == ":8989"

    r = kestro.run("logger", "disable")
    assert out(r) == "Kestro logging is off\n"
    assert not kestro.log_file.exists()
    rotated = [p for p in kestro.settings_dir.iterdir() if p.name.startswith("kestro-cli-by-")]
    assert len(rotated) == 1
    assert re.fullmatch(r"kestro-cli-by-\d{4}-\d\d-\d\dT\d\d\.\d\d\.\d\d\.log", rotated[0].name)


def test_stored_port_sets_the_callback_address(kestro):
    kestro.write_settings('log: true\nport: "9191"\nuserid: user-42\n')
    kestro.run("version")
    text = kestro.log_file.read_text()
    assert '"port":":9191"' in text
    assert '"userID":"user-42"' in text


def test_log_rotates_past_two_mebibytes(kestro):
    kestro.write_settings("log: true\n")
    kestro.settings_dir.mkdir(exist_ok=True)
    with open(kestro.log_file, "wb") as f:
        f.write(b"x" * 2097153)
    kestro.run("version")
    rotated = [p for p in kestro.settings_dir.iterdir() if p.name.startswith("kestro-cli-by-")]
    assert len(rotated) == 1 and rotated[0].stat().st_size == 2097153
    assert kestro.log_file.stat().st_size < 10000
    assert kestro.log_file.read_text().splitlines()[0].startswith('{"level":"info"')


def test_runs_side_by_side_rotate_the_log_once_and_lose_no_record(kestro):
    # Sixteen runs at once on a log just past the threshold: each finds it
    # due for rotation at its first record. Without one rotation under a lock,
    # losers of the race printed "error rename file ... no such file or
    # directory" (with no line end) and records written while the log was
    # moved aside were lost.
    kestro.write_settings("log: true\n")
    filler = (json.dumps({"level": "info", "message": "an earlier run"}) + "\n").encode()
    runs = 16
    for round in range(20):
        for p in kestro.settings_dir.glob("kestro-cli*.log"):
            p.unlink()
        kestro.log_file.write_bytes(filler * (2097152 // len(filler) + 1))
        procs = [subprocess.Popen([kestro.binary, "version"], env=kestro.env, cwd=kestro.home,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for _ in range(runs)]
        for p in procs:
            stdout, stderr = p.communicate(timeout=60)
            assert (p.returncode, stdout.decode()) == (0, "kestro CLI by Velakestro version: 1.2.5\n"), stderr
        logs = sorted(kestro.settings_dir.glob("kestro-cli*.log"))
        records = [json.loads(line) for p in logs for line in p.read_text().splitlines()]
        started = [r for r in records if r.get("message") == ">>> starting kestro"]
        assert len(started) == runs, f"round {round}: {len(started)} start records in {[p.name for p in logs]}"
        # One rotation: the old log under one rotated name, the rest in the new one.
        assert len(logs) == 2, [p.name for p in logs]


@pytest.mark.not_under_wine("access lists: wine shows them as mode bits only inside a folder that kestro made")
def test_log_is_the_owners_alone(kestro):
    # Records hold property values and other programs' error output.
    kestro.write_settings("log: true\n")
    kestro.run("version")
    assert_owner_only(kestro.log_file, 0o600)
    # A log an earlier version left readable by everyone is narrowed.
    os.chmod(kestro.log_file, 0o644)
    kestro.run("version")
    assert_owner_only(kestro.log_file, 0o600)


def test_logger_disable_after_a_rotation_keeps_the_history(kestro):
    # The run's first record rotates the big log; `logger disable` then moves
    # the new one aside, often within the same second: both files stay.
    kestro.write_settings("log: true\n")
    kestro.settings_dir.mkdir(exist_ok=True)
    with open(kestro.log_file, "wb") as f:
        f.write(b"x" * 2097152 + b"\n")
    r = kestro.run("logger", "disable")
    assert out(r) == "Kestro logging is off\n"
    assert not kestro.log_file.exists()
    rotated = sorted(p for p in kestro.settings_dir.iterdir() if p.name.startswith("kestro-cli-by-"))
    assert len(rotated) == 2, [p.name for p in rotated]
    sizes = sorted(p.stat().st_size for p in rotated)
    assert sizes[1] == 2097153 and sizes[0] < 10000
    for p in rotated:
        assert re.fullmatch(r"kestro-cli-by-\d{4}-\d\d-\d\dT\d\d\.\d\d\.\d\d(-\d+)?\.log", p.name), p.name


def test_logger_cleanup_deletes_rotated_files_only(kestro):
    d = kestro.settings_dir
    d.mkdir()
    (d / "kestro-cli-by-2026-01-01T00.00.00.log").write_text("a")
    (d / "kestro-cli-by-2026-01-02T00.00.00.log").write_text("b")
    (d / "kestro-cli.log").write_text("")
    (d / "kestro-cli-by-dir").mkdir()
    r = kestro.run("logger", "cleanup")
    assert out(r).endswith("2 log files deleted\n")
    assert sorted(p.name for p in d.iterdir()) == ["environment.yaml", "kestro-cli-by-dir", "kestro-cli.log"]
    r = kestro.run("logger", "cleanup")
    assert out(r).endswith("0 log files deleted\n")


# ---- telemetry ----------------------------------------------------------------


def props_of(events):
    return [e["properties"] for e in events]


@pytest.mark.parametrize(
    "args,command",
    [
        (["version"], "kestro version"),
        (["--version"], "kestro version"),
        (["telemetry", "status"], "kestro telemetry status"),
        (["logger", "disable"], "kestro telemetry disable"),
        (["auto-update", "status"], "kestro update disable"),
        (["auto-update", "enable"], "kestro update enable"),
        (["logger", "cleanup"], "kestro logger cleanup"),
    ],
)
def test_usage_event_per_command(kestro, mixpanel, args, command):
    kestro.write_settings("telemetry: true\nuserid: user-1\n")
    r = kestro.run(*args, env=with_mixpanel(kestro, mixpanel))
    assert r.returncode == 0, err(r)
    events = mixpanel.events()
    assert len(events) == 1
    e = events[0]
    assert e["event"] == "Execute Command"
    p = e["properties"]
    assert p["command"] == command
    assert p["version"] == "1.2.5"
    assert p["distinct_id"] == "user-1"
    assert p["token"] == "0123456789abcdef0123456789abcdef"
    assert "error" not in p


def test_no_events_when_telemetry_is_off_and_none_for_groups(kestro, mixpanel):
    env = with_mixpanel(kestro, mixpanel)
    r = kestro.run("telemetry", "enable", env=env)  # off at start: nothing sent
    assert out(r) == "Telemetry is on\n"
    assert mixpanel.events() == []
    kestro.run("telemetry", env=env)  # a group sends nothing
    kestro.run("completion", env=env)
    assert mixpanel.events() == []
    r = kestro.run("telemetry", "disable", env=env)  # on at start: sent
    assert [p["command"] for p in props_of(mixpanel.events())] == ["kestro telemetry disable"]
    assert props_of(mixpanel.events())[0]["distinct_id"] == ""


@pytest.mark.parametrize("mode", ["refuse", "reject", "closed"])
def test_unreachable_telemetry_is_reported_and_ignored(kestro, mode):
    kestro.write_settings("telemetry: true\n")
    with FakeMixpanel(mode="ok" if mode == "closed" else mode) as m:
        url = "http://127.0.0.1:9" if mode == "closed" else m.url
        r = kestro.run("telemetry", "status", env={"KESTRO_MIXPANEL_API_URL": url})
        assert r.returncode == 0
        lines = out(r).splitlines()
        assert lines[0] == "Telemetry is on"
        assert lines[1].startswith("error send analytics: ")
        r = kestro.run("--version", argv0="kestro", env={"KESTRO_MIXPANEL_API_URL": url})
        assert r.returncode == 0
        assert out(r).startswith(VERSION_LINE + "Telemetry data wasn't sent. Error: ")


# ---- endings ------------------------------------------------------------------


def test_signal_ends_the_run_with_status_1_and_the_final_record(kestro):
    kestro.write_settings("telemetry: true\nlog: true\n")
    with FakeMixpanel(mode="hang") as m:
        # Windows has no terminate signal; wine turns SIGINT into the console's Ctrl+C event.
        # A closed terminal (SIGHUP) ends a run as a termination does.
        for sig in (signal.SIGINT,) if WINDOWS else (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            env = dict(kestro.env, KESTRO_MIXPANEL_API_URL=m.url)
            p = subprocess.Popen([kestro.binary, "version"], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, cwd=kestro.home)
            # Wait until the event is in flight, then interrupt.
            assert m.wait_for(lambda r: r.path.startswith("/track"), timeout=20)
            p.send_signal(sig)
            o, e = p.communicate(timeout=20)
            assert p.returncode == 1, e
            assert o.decode() == VERSION_LINE
            assert kestro.log_file.read_text().splitlines()[-1].endswith('"message":"<<< finishing kestro"}')
            m.requests.clear()


SETPRIV = shutil.which("setpriv")


@pytest.fixture
def nobody_kestro():
    """A home folder that an unprivileged user can reach, and a runner that
    drops privileges, so file permissions bind."""
    import tempfile

    top = tempfile.mkdtemp(prefix="kestro-nobody-", dir="/tmp")
    os.chmod(top, 0o755)
    k = Kestro(top)
    k.argv = [SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups", k.binary]
    yield k
    for root, dirs, _ in os.walk(top):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
    shutil.rmtree(top, ignore_errors=True)


def run_nobody(k, *args):
    return subprocess.run(k.argv + list(args), env=k.env, capture_output=True, cwd="/", timeout=60)


@pytest.mark.posix_only("another user's rights through setpriv")
@pytest.mark.skipif(os.geteuid() != 0 or not SETPRIV, reason="needs root to drop privileges")
def test_log_file_that_cannot_be_created_stops_start_up(nobody_kestro):
    kestro = nobody_kestro
    kestro.write_settings("log: true\n")
    os.chmod(kestro.settings_file, 0o644)
    os.chmod(kestro.settings_dir, 0o555)
    r = run_nobody(kestro, "telemetry", "enable")
    assert r.returncode == 1
    assert out(r).startswith("Error create logger file: ")
    assert "Telemetry is on" not in out(r)


@pytest.mark.posix_only("another user's rights through setpriv")
@pytest.mark.skipif(os.geteuid() != 0 or not SETPRIV, reason="needs root to drop privileges")
def test_failed_write_is_reported_with_status_1_and_keeps_the_file(nobody_kestro):
    kestro = nobody_kestro
    before = "token: Bearer keep\n"
    kestro.write_settings(before)
    os.chmod(kestro.settings_file, 0o644)
    os.chmod(kestro.settings_dir, 0o555)
    r = run_nobody(kestro, "telemetry", "enable")
    assert r.returncode == 1
    assert err(r).startswith("Error: failed to enable telemetry: ")
    assert "Usage:\n  kestro telemetry enable [flags]" in err(r)
    assert kestro.settings_file.read_text() == before
    r = run_nobody(kestro, "auto-update", "disable")
    assert r.returncode == 1
    assert err(r).startswith("Error: failed to disable auto-update: ")
