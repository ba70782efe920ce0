"""Connections, round trips and wall time of the platform commands at a
network's distance, side by side with `gh api user`.

The fake platform, identity service and a fake GitHub API (the local fakes
of the end-to-end tests) run behind delaying TCP proxies (bench/latency/
proxy.py: `delay` seconds each way, the TCP handshake's round trip
included), over plain HTTP or over HTTPS with a test authority; both programs
trust a bundle of the system's authorities and the test one (SSL_CERT_FILE),
so each reads a real trust store. For every command, at every delay:

- connections: accepted by the fakes in one run;
- round trips, counted: one per connection for the TCP handshake, one for
  the TLS handshake (TLS 1.3), one per request; connections that overlap
  are counted each;
- round trips, serial: the median wall time less the same command's at no
  delay, over the round-trip time: what the run waited on the network;
- wall: median wall time of the whole run, and its ratio to `gh api user`'s
  in the same set-up.

kestro runs with its key set fetched (no kept key set: the identity service
sends no caching headers) and kept (the service allows an hour; one run
before the timed ones keeps it). `install` follows a task that completes at
its third poll (polls are 1.5 s apart): its line gives the serial round trips
to the first poll's answer, and the connections of all of them.

    python3 bench/latency/run.py [--kestro build-bench/kestro] [--runs 9]
                                 [--delays 0,50] [--schemes https,http]

gh is /usr/bin/gh (Debian's 2.23): over HTTPS it is pointed at the fake with
GH_HOST=127.0.0.1:<port> and GH_ENTERPRISE_TOKEN (so it asks /api/v3/user),
over HTTP with GH_HOST=github.localhost and HTTP_PROXY naming the proxy (gh
speaks plain HTTP only to that host).
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from conftest import Kestro  # noqa: E402
from fakes.identity import FakeIdentity  # noqa: E402
from fakes.platform import FakePlatform  # noqa: E402
from fakes.server import FakeServer  # noqa: E402
from fakes.tasks import ScriptedTask  # noqa: E402
from fakes.tls import TestAuthority, serve_tls  # noqa: E402
from proxy import DelayProxy  # noqa: E402

SYSTEM_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")
PACKAGE = {"name": "small", "version": "1.0.0", "url": "", "created": "", "verified_at": "", "downloads": 0}


def no_delay(fake):
    """Answers without Nagle's wait, as real servers do: the fakes write a head
    and a body in two sends, and the second would wait for the first's ACK,
    which the client delays by up to 40 ms."""
    accept = fake.httpd.get_request

    def get_request():
        sock, addr = accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock, addr

    fake.httpd.get_request = get_request


class FakeGitHubUser(FakeServer):
    """GET /user (/api/v3/user on an enterprise host) as GitHub answers it."""

    def handle(self, request, handler):
        return 200, {}, {"login": "octocat", "id": 1, "type": "User"}


def small_blueprint(folder):
    (folder / "src" / "terraform").mkdir(parents=True)
    (folder / "kestro.json").write_text(json.dumps(
        {"name": "small", "version": "1.0.0", "description": "a small blueprint",
         "native": {"type": "terraform", "path": "./src/terraform/"}}))
    (folder / "src" / "terraform" / "main.tf").write_text('resource "null_resource" "x" {}\n' * 20)
    (folder / "src" / "terraform" / "variables.tf").write_text('variable "name" { type = string }\n' * 10)


class Setup:
    """The fakes and proxies of one scheme and delay."""

    def __init__(self, scheme, delay, work, kestro_bin):
        self.scheme, self.delay = scheme, delay
        self.platform, self.idp, self.github = FakePlatform(), FakeIdentity(), FakeGitHubUser()
        env = {}
        if scheme == "https":
            ca = TestAuthority(work)
            cert, key = ca.issue(work, ["127.0.0.1", "localhost"])
            for f in (self.platform, self.idp, self.github):
                serve_tls(f, cert, key)
            bundle = work / "bundle.pem"
            bundle.write_bytes(SYSTEM_BUNDLE.read_bytes() + ca.cert_path.read_bytes())
            env["SSL_CERT_FILE"] = str(bundle)
        for f in (self.platform, self.idp, self.github):
            no_delay(f)
            f.start()
        self.proxies = [DelayProxy(("127.0.0.1", f.port), delay).__enter__()
                        for f in (self.platform, self.idp, self.github)]
        base = [f"{scheme}://127.0.0.1:{p.port}" for p in self.proxies]
        home = work / "home"
        home.mkdir()
        self.kestro = Kestro(home, kestro_bin)
        self.kestro.env.update(env)
        self.kestro.env["KESTRO_BACKEND_API_URL"] = base[0]
        self.kestro.env["KESTRO_JWKS_URL"] = base[1] + "/.well-known/jwks.json"
        self.kestro.write_settings(f"token: {self.idp.bearer(exp=86400)}\nuserid: user-1\ntelemetry: false\n")
        self.platform.script("GET", "/environments", 200, [])
        self.platform.script("POST", "/package/search", 200, {"packages": [PACKAGE], "results": 1, "total": 1})
        self.platform.script("POST", "/package", 200, PACKAGE)
        self.project = work / "project"
        self.project.mkdir()
        small_blueprint(self.project)
        gh_home = work / "gh"
        gh_home.mkdir()
        self.gh_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(gh_home),
                       "GH_CONFIG_DIR": str(gh_home / "config"), "GH_NO_UPDATE_NOTIFIER": "1",
                       "GH_PROMPT_DISABLED": "1", "NO_COLOR": "1", **env}
        if scheme == "https":
            self.gh_env.update(GH_HOST=f"127.0.0.1:{self.proxies[2].port}", GH_ENTERPRISE_TOKEN="gh-token")
        else:
            self.gh_env.update(GH_HOST="github.localhost", GH_TOKEN="gh-token",
                               HTTP_PROXY=f"http://127.0.0.1:{self.proxies[2].port}")

    def close(self):
        for p in self.proxies:
            p.__exit__()
        for f in (self.platform, self.idp, self.github):
            f.stop()

    def key_set(self, kept):
        self.idp.cache_control = "max-age=3600" if kept else None
        cache = self.kestro.settings_dir / "jwks-cache.json"
        if not kept and cache.exists():
            cache.unlink()
        if kept:
            self.run_kestro(("whoami",))

    def run_kestro(self, args):
        r = self.kestro.run(*list(args), cwd=self.project, timeout=120)
        if r.returncode != 0:
            raise SystemExit(f"kestro {' '.join(args)} failed: {r.stdout.decode()}{r.stderr.decode()}")

    def measure(self, program, args):
        """One run: wall time, connections, counted round trips, and when the
        first status poll reached the platform (relative to the start)."""
        fakes = (self.platform, self.idp, self.github)
        before = [(f.connections, len(f.snapshot())) for f in fakes]
        if args and args[0] == "install":
            ScriptedTask(self.platform, ["pending", "installing", "completed"])
        start = time.monotonic()
        if program == "gh":
            r = subprocess.run(["gh", "api", "user"], env=self.gh_env, capture_output=True, timeout=120)
            if r.returncode != 0:
                raise SystemExit(f"gh api user failed: {r.stderr.decode()}")
        else:
            self.run_kestro(args)
        wall = time.monotonic() - start
        conns = trips = 0
        first_poll = None
        for f, (c0, n0) in zip(fakes, before):
            made = f.connections - c0
            reqs = f.snapshot()[n0:]
            conns += made
            trips += made * (2 if self.scheme == "https" else 1) + len(reqs)
            for rec in reqs:
                if first_poll is None and "/status" in rec.path:
                    first_poll = rec.time - start
        return wall, conns, trips, first_poll


COMMANDS = [
    ("gh api user", "gh", None, None),
    ("whoami", "kestro", ("whoami",), False),
    ("whoami", "kestro", ("whoami",), True),
    ("env ls", "kestro", ("env", "ls"), False),
    ("env ls", "kestro", ("env", "ls"), True),
    ("bprint search", "kestro", ("bprint", "search", "-q", "pg"), False),
    ("bprint search", "kestro", ("bprint", "search", "-q", "pg"), True),
    ("bprint publish", "kestro", ("bprint", "publish"), False),
    ("bprint publish", "kestro", ("bprint", "publish"), True),
    ("install, 3 polls", "kestro", ("install", "@velakestro/postgres"), False),
    ("install, 3 polls", "kestro", ("install", "@velakestro/postgres"), True),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kestro", default=str(ROOT / "build-bench" / "kestro"))
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--delays", default="0,50", help="one-way delays in ms")
    ap.add_argument("--schemes", default="https,http")
    a = ap.parse_args()
    if not shutil.which("gh"):
        raise SystemExit("gh is not installed")
    delays = [int(d) for d in a.delays.split(",")]
    if 0 not in delays:
        delays.insert(0, 0)
    for scheme in a.schemes.split(","):
        results = {}
        for delay in delays:
            with tempfile.TemporaryDirectory(prefix="kestro-latency-") as tmp:
                s = Setup(scheme, delay / 1000, Path(tmp), a.kestro)
                try:
                    for kept in (False, True):
                        s.key_set(kept)
                        rows = [c for c in COMMANDS if c[3] is kept or (c[1] == "gh" and not kept)]
                        samples = {c: [] for c in rows}
                        # Rounds: every command once a round, so that the machine's drift
                        # weighs on all alike.
                        runs = a.runs if delay == 0 else max(3, a.runs // 2)
                        for _ in range(runs):
                            for c in rows:
                                if c[2] and c[2][0] == "install" and len(samples[c]) >= 3:
                                    continue
                                samples[c].append(s.measure(c[1], c[2]))
                        for c, got in samples.items():
                            results[(c, delay)] = got
                finally:
                    s.close()
        report(scheme, delays, results)


def med(xs):
    return statistics.median(xs)


def report(scheme, delays, results):
    gh = next(c for c in COMMANDS if c[1] == "gh")
    for delay in delays:
        rtt = 2 * delay
        print(f"\n{scheme.upper()}, {delay} ms each way" + (f" (round trip {rtt} ms)" if delay else " (loopback)"))
        print("| command | key set | connections | round trips, counted | round trips, serial | wall (ms) | × gh |")
        print("|---|---|---|---|---|---|---|")
        gh_wall = med([r[0] for r in results[(gh, delay)]])
        for c in COMMANDS:
            got = results.get((c, delay))
            if not got:
                continue
            wall = med([r[0] for r in got])
            conns = max(r[1] for r in got)
            trips = max(r[2] for r in got)
            serial = "—"
            base = results.get((c, 0))
            if delay and base:
                if c[2] and c[2][0] == "install":
                    # To the first poll's answer, which comes back `delay` after it arrived.
                    t = (med([r[3] for r in got]) + delay / 1000 - med([r[3] for r in base])) / (rtt / 1000)
                    serial = f"{t:.1f} to the first poll"
                else:
                    serial = f"{(wall - med([r[0] for r in base])) / (rtt / 1000):.1f}"
            keyset = "—" if c[3] is None else ("kept" if c[3] else "fetched")
            ratio = "" if c[2] and c[2][0] == "install" else f"{wall / gh_wall:.2f}"
            print(f"| {c[0]} | {keyset} | {conns} | {trips} | {serial} | {wall * 1000:.1f} | {ratio} |")


if __name__ == "__main__":
    main()
