"""A local platform emulator built from the end-to-end fakes.

It starts, on 127.0.0.1, the identity key set (with a signing key made at
start), the web sign-in page that hands a token to kestro's callback server,
and the platform API with a catalogue, environments and an installation task
kept in memory. Run it alone to try kestro by hand:

    /usr/bin/python3 tests/e2e/fakes/emulator.py

It prints the KESTRO_* settings (and BROWSER) that point kestro at it: every
address kestro talks to, usage events included (a local stand-in for
Mixpanel keeps them, so `kestro telemetry enable` sends nothing out), and a
free port for the sign-in callback.
"""

import datetime
import html
import io
import json
import os
import signal
import socket
import sys
import threading
import zipfile
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

if __package__ in (None, ""):
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
    __package__ = "fakes"

from .github import FakeGitHub  # noqa: E402
from .identity import FakeIdentity  # noqa: E402
from .mixpanel import FakeMixpanel  # noqa: E402
from .platform import FakePlatform, platform_error  # noqa: E402
from .tasks import ScriptedTask  # noqa: E402
from .webapp import FakeWebApp  # noqa: E402

ROUTE_ID = "5d1c6b3e-8f2a-4c71-9e0b-7a4d2f6c1e93"
HERE = Path(__file__).resolve().parent


class EmulatorWebApp(FakeWebApp):
    """The web sign-in page, plus the pages that install links to: the plan
    to review, the deployment graph and the installation log."""

    def __init__(self, emulator, route_id):
        super().__init__(route_id)
        self.emulator = emulator

    def handle(self, req, handler):
        parts = urlsplit(req.path)
        query = parse_qs(parts.query)
        page = None
        if parts.path.startswith("/plans/"):
            page = ("Plan review", f"Plan of blueprint deployment {html.escape(parts.path[len('/plans/'):])}"
                    f" (view only: {html.escape(query.get('view-only', ['false'])[0])}).")
        elif parts.path == "/graph":
            fields = ", ".join(f"{k} = {html.escape(v[0])}" for k, v in sorted(query.items()))
            page = ("Deployment graph", f"Deployed: {fields}.")
        elif parts.path.startswith("/plan/"):
            page = ("Installation log", f"Log of blueprint deployment {html.escape(parts.path[len('/plan/'):])}.")
        if page is None:
            return super().handle(req, handler)
        title, text = page
        body = f"<!doctype html><title>{title}</title><h1>{title}</h1><p>{text}</p>"
        return 200, {"Content-Type": "text/html; charset=utf-8"}, body


def free_port():
    """A port nothing listens on now, for kestro's sign-in callback."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Emulator:
    def __init__(self, user="demo-user", version="1.2.5"):
        self.identity = FakeIdentity().start()
        # The release source: the running version is the newest release.
        self.github = FakeGitHub().start()
        self.github.add_release("v" + version, {"kestro-linux-amd64": b"", "kestro.exe": b""})
        self.webapp = EmulatorWebApp(self, ROUTE_ID).start()
        self.webapp.authorization = "Bearer " + self.identity.token(sub=user, exp=24 * 3600)
        self.platform = FakePlatform().start()
        self.mixpanel = FakeMixpanel().start()
        self.callback_port = free_port()
        self._lock = threading.Lock()
        self._task = None
        self._install()

    # ---- the platform's behaviour ------------------------------------------

    def _install(self):
        p = self.platform
        state = p.state
        p.script("POST", "/package", handler=self._publish)
        p.script("POST", "/package/search", handler=self._search)
        p.script("GET", "/package/versions", handler=self._versions)
        p.script("POST", "/package/status", handler=self._status)
        p.script("POST", "/environment", handler=self._env_create)
        p.script("PUT", "/environment", handler=lambda r: self._env_toggle(r, True))
        p.script("DELETE", "/environment", handler=lambda r: self._env_toggle(r, False))
        p.script("GET", "/environments", handler=lambda r: (200, [e for e in state["environments"]
                                                                 if e["is_active"] or r.query.get("all") == "true"]))
        p.script("GET", "/clouds", handler=lambda r: (200, state["clouds"]))
        p.script("POST", "/rescue/tf/extract", handler=self._rescue)
        # An installation goes through validation, planning with deployment
        # counts, the approval of the plan, installing, and completion.
        self._task = ScriptedTask(p, [
            "pending",
            ("processing", {"total": 3, "states": {"planned": 2, "planning": 1}}),
            "waiting_for_input",
            "installing",
            "installing",
            "completed",
        ], task="task-1", blueprint="bd-1", artifact="ad-1")

    def _publish(self, req):
        parts = {part.name: part for part in req.parts()}
        if "kestro" not in parts or "package" not in parts:
            return 400, platform_error(400, "Bad Request", "parts 'package' and 'kestro' are required")
        try:
            manifest = json.loads(parts["kestro"].data)
            zipfile.ZipFile(io.BytesIO(parts["package"].data)).testzip()
        except Exception as e:  # noqa: BLE001 - any bad upload is the client's fault
            return 400, platform_error(400, "Bad Request", f"unreadable upload: {e}")
        name, version = manifest.get("name", ""), manifest.get("version", "")
        with self._lock:
            entry = self.platform.state["catalogue"].setdefault(name, {"versions": []})
            entry["versions"].append({"version": version, "downloads": 0, "created": now()})
        return 200, self._package(name)

    def _package(self, name):
        versions = self.platform.state["catalogue"][name]["versions"]
        latest = versions[-1]
        return {"name": name, "version": latest["version"], "url": f"{self.webapp.url}/blueprints/{name}",
                "created": latest["created"], "verified_at": "", "downloads": sum(v["downloads"] for v in versions)}

    def _search(self, req):
        q = req.json().get("query", "").strip("*").lower()
        with self._lock:
            found = [self._package(n) for n in sorted(self.platform.state["catalogue"], reverse=True) if q in n.lower()]
        return 200, {"packages": found, "results": len(found), "total": len(self.platform.state["catalogue"])}

    def _versions(self, req):
        name = req.query.get("package", "")
        with self._lock:
            if name not in self.platform.state["catalogue"]:
                return 404, platform_error(404, "Not Found", f"blueprint {name} not found")
            return 200, {"package_info": self._package(name),
                         "versions": list(self.platform.state["catalogue"][name]["versions"])}

    def _status(self, req):
        name = req.json().get("package", "")
        with self._lock:
            entry = self.platform.state["catalogue"].get(name)
        if not entry:
            return 200, {"version": "", "inUse": False, "downloaded": False}
        return 200, {"version": entry["versions"][-1]["version"], "inUse": False, "downloaded": True}

    def _env_create(self, req):
        body = req.json()
        name = body.get("name", "")
        with self._lock:
            envs = self.platform.state["environments"]
            env = {"id": f"env-{len(envs) + 1}", "name": name, "slug": name.lower().replace(" ", "-"),
                   "is_default": bool(body.get("default")), "is_active": True, "created": now(), "cloud_account": ""}
            if env["is_default"]:
                for e in envs:
                    e["is_default"] = False
            envs.append(env)
        return 200, env

    def _env_toggle(self, req, active):
        body = req.json()
        with self._lock:
            for e in self.platform.state["environments"]:
                if (body.get("slug") and e["slug"] == body["slug"]) or (body.get("id") and e["id"] == body["id"]):
                    e["is_active"] = active
                    return 200, e
        return 404, platform_error(404, "Not Found", "no such environment")

    def _rescue(self, req):
        parts = {part.name: part for part in req.parts()}
        if "terraform" not in parts:
            return 400, platform_error(400, "Bad Request", "part 'terraform' is required")
        return 200, {"Content-Type": "application/zip"}, parts["terraform"].data

    # ---- for the user ----------------------------------------------------------

    def settings(self):
        return {
            "KESTRO_BACKEND_API_URL": self.platform.url,
            "KESTRO_JWKS_URL": self.identity.url + "/.well-known/jwks.json",
            "KESTRO_REDIRECT_URL_LOGIN": self.webapp.sign_in_url,
            "KESTRO_BASE_WEBAPP_URL": self.webapp.url,
            "KESTRO_HANDOFF_ROUTE_ID": ROUTE_ID,
            "KESTRO_GITHUB_API_URL": self.github.url,
            "KESTRO_MIXPANEL_API_URL": self.mixpanel.url,
            "KESTRO_SERVER_PORT": f":{self.callback_port}",
            "BROWSER": str(HERE / "handoff_browser.py"),
        }

    def stop(self):
        for s in (self.platform, self.webapp, self.identity, self.github, self.mixpanel):
            s.stop()


def main():
    emu = Emulator()
    env_file = os.environ.get("KESTRO_EMULATOR_ENV_FILE")
    lines = [f"export {k}={v}" for k, v in emu.settings().items()]
    if env_file:
        Path(env_file).write_text("\n".join(lines) + "\n")
    print("Velakestro platform emulator running on 127.0.0.1. Point kestro at it with:\n")
    print("\n".join(lines))
    print("\nStop it with Ctrl+C.", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    emu.stop()


if __name__ == "__main__":
    main()
