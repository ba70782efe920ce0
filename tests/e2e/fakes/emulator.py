"""A local platform emulator built from the end-to-end fakes.

It starts, on 127.0.0.1, the identity key set (with a signing key made at
start), the web sign-in page that hands a token to kestro's callback server,
the platform API with a catalogue, environments, cloud accounts and
installation tasks kept in memory, a stand-in for AWS STS and CloudFormation
with a pair of keys made at start, a current release on a fake GitHub and a
stand-in for the usage-event service. Run it alone to try kestro by hand:

    /usr/bin/python3 tests/e2e/fakes/emulator.py

It prints the KESTRO_* settings (and BROWSER, and the AWS variables) that
point kestro at it, as shell lines to paste into another shell; with
KESTRO_EMULATOR_ENV_FILE set it also writes them to that file.

The platform behaves as the real one does where kestro can tell:
- every request needs a sign-in token that the identity service signed
  (401 otherwise);
- every install starts a task of its own (task-1, task-2, ...) that goes
  through validating, planning, the approval of its plan, installing and
  completion, one step per status request;
- a blueprint, version, environment, task or deployment that does not exist
  gets the platform's error answer ({"statusCode", "error", "message"} with a
  4xx status), and so does an install into a disabled environment;
- `setup aws` works end to end: the preflight names the platform's role, and
  registering the account checks that the stack was created in the AWS
  stand-in. The vendor "acme" has an onboarding script; other vendors get
  PREFLIGHT_SCRIPT_NOT_FOUND.
"""

import sys
from pathlib import Path

if __package__ in (None, ""):
    # Run as a program: its own folder would come first on the module path,
    # where platform.py hides the standard module of that name (which uuid
    # imports), so the package's parent takes the folder's place.
    sys.path[0] = str(Path(__file__).resolve().parent.parent)
    __package__ = "fakes"

import datetime  # noqa: E402
import html  # noqa: E402
import io  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import secrets  # noqa: E402
import shlex  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import zipfile  # noqa: E402
from urllib.parse import parse_qs, unquote, urlsplit  # noqa: E402

import jwt  # noqa: E402

from .aws import FakeAWS  # noqa: E402
from .github import FakeGitHub  # noqa: E402
from .identity import FakeIdentity  # noqa: E402
from .mixpanel import FakeMixpanel  # noqa: E402
from .platform import FakePlatform, platform_error  # noqa: E402
from .tasks import TaskWalk  # noqa: E402
from .webapp import FakeWebApp  # noqa: E402

ROUTE_ID = "5d1c6b3e-8f2a-4c71-9e0b-7a4d2f6c1e93"
HERE = Path(__file__).resolve().parent

# What every installation goes through, one step per status request; it holds
# at waiting_for_input until the plan is approved.
INSTALL_STEPS = [
    "pending",
    ("processing", {"total": 3, "states": {"planned": 2, "planning": 1}}),
    "waiting_for_input",
    "installing",
    "installing",
    "completed",
]
# The AWS side: the account the printed keys belong to, the region, and the
# role through which the platform reaches a connected account.
AWS_ACCOUNT = "123456789012"
AWS_REGION = "eu-west-1"
PLATFORM_ROLE = "arn:aws:iam::000000000000:role/velakestro-onboarding"
# Vendors that have an onboarding script, with the organization it installs.
VENDORS = {"acme": "Acme"}
ORGANIZATION = "Velakestro"

ONBOARDING_TEMPLATE = """AWSTemplateFormatVersion: "2010-09-09"
Description: Lets the Velakestro platform deploy into this account.
Parameters:
  VelakestroRoleARN: {Type: String}
  ExternalId: {Type: String}
Resources:
  VelakestroAccess:
    Type: AWS::IAM::Role
    Properties:
      AssumeRolePolicyDocument:
        Version: "2012-10-17"
        Statement:
          - Effect: Allow
            Principal: {AWS: !Ref VelakestroRoleARN}
            Action: sts:AssumeRole
            Condition: {StringEquals: {"sts:ExternalId": !Ref ExternalId}}
      ManagedPolicyArns: [arn:aws:iam::aws:policy/AdministratorAccess]
"""


def not_found(message):
    return 404, platform_error(404, "Not Found", message)


def bad_request(message):
    return 400, platform_error(400, "Bad Request", message)


def conflict(message):
    return 409, platform_error(409, "Conflict", message)


class EmulatorWebApp(FakeWebApp):
    """The web sign-in page, plus the pages that kestro links to: a
    blueprint's page, the plan to review, the deployment graph, the
    installation log, and the onboarding template of `setup aws`."""

    def __init__(self, emulator, route_id):
        super().__init__(route_id)
        self.emulator = emulator

    @property
    def template_url(self):
        return self.url + "/templates/aws-onboarding.yaml"

    def handle(self, req, handler):
        parts = urlsplit(req.path)
        query = parse_qs(parts.query)
        page = None
        if parts.path == "/templates/aws-onboarding.yaml":
            return 200, {"Content-Type": "application/x-yaml"}, ONBOARDING_TEMPLATE
        if parts.path.startswith("/blueprints/"):
            name = unquote(parts.path[len("/blueprints/"):])
            versions = self.emulator.versions_of(name)
            if versions is None:
                return 404, {}, b"not found"
            page = ("Blueprint", f"{html.escape(name)}, versions: {html.escape(', '.join(versions))}.")
        elif parts.path.startswith("/plans/"):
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


class EmulatorPlatform(FakePlatform):
    """The platform API, which knows its user by the Authorization header: a
    request without a token that the identity service signed is refused."""

    def __init__(self, identity):
        super().__init__()
        self.identity = identity

    def signed_in(self, request):
        value = next((v for k, v in request.headers.items() if k.lower() == "authorization"), "")
        scheme, _, token = value.partition(" ")
        if scheme != "Bearer" or not token:
            return False
        try:
            jwt.decode(token, self.identity.key.public_key(), algorithms=["RS256"])
        except jwt.PyJWTError:
            return False
        return True

    def handle(self, request, handler):
        if not self.signed_in(request):
            return 401, {}, platform_error(401, "Unauthorized", "a valid sign-in token is required")
        return super().handle(request, handler)


class Installation:
    """One installation: its task, its two deployments and the walk of its
    status."""

    def __init__(self, number, package, version, env):
        self.task = f"task-{number}"
        self.blueprint = f"bd-{number}"
        self.artifact = f"ad-{number}"
        self.package = package
        self.version = version
        self.env = env
        self.walk = TaskWalk(INSTALL_STEPS)
        self.completed = False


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
        self.platform = EmulatorPlatform(self.identity).start()
        self.mixpanel = FakeMixpanel().start()
        # AWS keys made now, good only for this stand-in.
        self.aws = FakeAWS().start()
        self.aws_key = "AKIA" + secrets.token_hex(8).upper()
        self.aws_secret = secrets.token_urlsafe(30)
        self.aws.add_key(self.aws_key, self.aws_secret, f"arn:aws:iam::{AWS_ACCOUNT}:user/{user}")
        self.external_id = secrets.token_hex(8)
        self.callback_port = free_port()
        self._lock = threading.Lock()
        self.installations = {}  # task -> Installation
        self._install()

    # ---- the platform's behaviour ------------------------------------------

    def _install(self):
        p = self.platform
        state = p.state
        p.script("POST", "/package", handler=self._publish)
        p.script("POST", "/package/search", handler=self._search)
        p.script("GET", "/package/versions", handler=self._versions)
        p.script("POST", "/package/status", handler=self._status)
        p.script("POST", "/package/install", handler=self._start_installation)
        p.script("GET", "/task/{task}/status", handler=self._task_status)
        p.script("POST", "/deployment/{deployment}/approve", handler=self._approve)
        p.script("POST", "/environment", handler=self._env_create)
        p.script("PUT", "/environment", handler=lambda r: self._env_toggle(r, True))
        p.script("DELETE", "/environment", handler=lambda r: self._env_toggle(r, False))
        p.script("GET", "/environments", handler=lambda r: (200, self._listed(state["environments"], r)))
        p.script("GET", "/clouds", handler=lambda r: (200, self._listed(state["clouds"], r)))
        p.script("GET", "/setup/preflight", handler=self._preflight)
        p.script("POST", "/cloud", handler=lambda r: self._register(r.json()))
        p.script("POST", "/vendor/setup", handler=self._vendor_setup)
        p.script("POST", "/rescue/tf/extract", handler=self._rescue)

    def _listed(self, records, req):
        with self._lock:
            return [dict(e) for e in records if e["is_active"] or req.query.get("all") == "true"]

    # catalogue

    def _publish(self, req):
        parts = {part.name: part for part in req.parts()}
        if "kestro" not in parts or "package" not in parts:
            return bad_request("parts 'package' and 'kestro' are required")
        try:
            manifest = json.loads(parts["kestro"].data)
            zipfile.ZipFile(io.BytesIO(parts["package"].data)).testzip()
        except Exception as e:  # noqa: BLE001 - any bad upload is the client's fault
            return bad_request(f"unreadable upload: {e}")
        name, version = manifest.get("name", ""), manifest.get("version", "")
        if not name or not version:
            return bad_request("kestro.json needs a name and a version")
        with self._lock:
            entry = self.platform.state["catalogue"].setdefault(name, {"versions": []})
            if any(v["version"] == version for v in entry["versions"]):
                return conflict(f"version {version} of blueprint {name} is already published")
            entry["versions"].append({"version": version, "downloads": 0, "created": now()})
            return 200, self._package(name)

    def _package(self, name):
        versions = self.platform.state["catalogue"][name]["versions"]
        latest = versions[-1]
        return {"name": name, "version": latest["version"], "url": f"{self.webapp.url}/blueprints/{name}",
                "created": latest["created"], "verified_at": "", "downloads": sum(v["downloads"] for v in versions)}

    def versions_of(self, name):
        """The published versions of a blueprint, or None when there is none."""
        with self._lock:
            entry = self.platform.state["catalogue"].get(name)
            return None if entry is None else [v["version"] for v in entry["versions"]]

    def _search(self, req):
        q = req.json().get("query", "").strip("*").lower()
        with self._lock:
            found = [self._package(n) for n in sorted(self.platform.state["catalogue"], reverse=True) if q in n.lower()]
            return 200, {"packages": found, "results": len(found), "total": len(self.platform.state["catalogue"])}

    def _versions(self, req):
        name = req.query.get("package", "")
        with self._lock:
            if name not in self.platform.state["catalogue"]:
                return not_found(f"blueprint {name} not found")
            return 200, {"package_info": self._package(name),
                         "versions": [dict(v) for v in self.platform.state["catalogue"][name]["versions"]]}

    def _status(self, req):
        name = req.json().get("package", "")
        with self._lock:
            entry = self.platform.state["catalogue"].get(name)
            if not entry:
                return not_found(f"blueprint {name} not found")
            in_use = any(i.completed and i.package == name for i in self.installations.values())
            return 200, {"version": entry["versions"][-1]["version"], "inUse": in_use, "downloaded": True}

    # installations

    def _environment(self, slug):
        """The environment an install names (the default one when it names
        none), or an error answer."""
        envs = self.platform.state["environments"]
        if not slug:
            env = next((e for e in envs if e["is_default"]), None)
            if env is None:
                return None, bad_request("no environment given and no default environment: name one with --env")
        else:
            env = next((e for e in envs if e["slug"] == slug), None)
            if env is None:
                return None, not_found(f"environment {slug} not found")
        if not env["is_active"]:
            return None, bad_request(f"environment {env['slug']} is disabled")
        return env, None

    def _start_installation(self, req):
        body = req.json()
        name, version = body.get("package", ""), body.get("version", "")
        with self._lock:
            entry = self.platform.state["catalogue"].get(name)
            if entry is None:
                return not_found(f"blueprint {name} not found")
            published = [v["version"] for v in entry["versions"]]
            if version and version not in published:
                return not_found(f"blueprint {name} has no version {version}")
            env, refusal = self._environment(body.get("env", ""))
            if refusal:
                return refusal
            inst = Installation(len(self.installations) + 1, name, version or published[-1], env["slug"])
            self.installations[inst.task] = inst
        return 200, {"plan": "", "acknowledgeUrl": "", "completed": False, "actionRequired": False,
                     "task": inst.task, "blueprintDeployment": inst.blueprint,
                     "artifactDeployment": inst.artifact, "error": None}

    def _task_status(self, req):
        task = req.params["task"]
        with self._lock:
            inst = self.installations.get(task)
        if inst is None:
            return not_found(f"task {task} not found")
        step = inst.walk.next()
        if step["status"] == "completed":
            with self._lock:
                if not inst.completed:
                    inst.completed = True
                    for v in self.platform.state["catalogue"][inst.package]["versions"]:
                        if v["version"] == inst.version:
                            v["downloads"] += 1
        return 200, {"task": task, **step}

    def _approve(self, req):
        deployment = req.params["deployment"]
        with self._lock:
            inst = next((i for i in self.installations.values() if i.blueprint == deployment), None)
        if inst is None:
            return not_found(f"deployment {deployment} not found")
        if not inst.walk.waiting():
            return conflict(f"deployment {deployment} is not waiting for approval")
        inst.walk.approve()
        return 200, {"deployment": deployment, "parent": "", "type": "blueprint", "stage": "approved"}

    # environments

    def _env_create(self, req):
        body = req.json()
        name = body.get("name", "")
        slug = "-".join(name.lower().split())
        if not slug:
            return bad_request("an environment needs a name")
        with self._lock:
            envs = self.platform.state["environments"]
            if any(e["slug"] == slug for e in envs):
                return conflict(f"environment {slug} already exists")
            env = {"id": f"env-{len(envs) + 1}", "name": name, "slug": slug,
                   "is_default": bool(body.get("default")), "is_active": True, "created": now(), "cloud_account": ""}
            if env["is_default"]:
                for e in envs:
                    e["is_default"] = False
            envs.append(env)
            return 200, dict(env)

    def _env_toggle(self, req, active):
        body = req.json()
        with self._lock:
            for e in self.platform.state["environments"]:
                if (body.get("slug") and e["slug"] == body["slug"]) or (body.get("id") and e["id"] == body["id"]):
                    e["is_active"] = active
                    return 200, dict(e)
        return not_found(f"environment {body.get('slug') or body.get('id')} not found")

    # cloud accounts

    def _preflight(self, req):
        provider, vendor = req.query.get("provider", ""), req.query.get("vendor", "")
        if provider != "aws":
            return bad_request(f"unknown cloud provider {provider}")
        if vendor and vendor not in VENDORS:
            return 404, platform_error(404, "PREFLIGHT_SCRIPT_NOT_FOUND", f"vendor {vendor} has no onboarding script")
        return 200, {"cloud_provider": "aws", "arn": PLATFORM_ROLE, "template_url": self.webapp.template_url,
                     "external_id": self.external_id, "organization": VENDORS.get(vendor, ORGANIZATION)}

    def _vendor_setup(self, req):
        body = req.json()
        vendor = body.get("vendor", "")
        if vendor not in VENDORS:
            return 404, platform_error(404, "PREFLIGHT_SCRIPT_NOT_FOUND", f"vendor {vendor} has no onboarding script")
        return self._register(body.get("cloud") or {})

    def _register(self, body):
        """Connects the account of an onboarding stack that AWS created."""
        if body.get("provider") != "aws":
            return bad_request(f"unknown cloud provider {body.get('provider', '')}")
        if body.get("roleArnId") != PLATFORM_ROLE:
            return bad_request(f"role {body.get('roleArnId', '')} is not the platform's onboarding role")
        account, stack = body.get("accountId", ""), body.get("cloudFormationStackId", "")
        if stack not in self.aws.stacks.values():
            return not_found(f"stack {stack} not found in AWS")
        if stack.split(":")[4] != account:
            return bad_request(f"stack {stack} is not in AWS account {account}")
        with self._lock:
            env = None
            if body.get("environment"):
                env = next((e for e in self.platform.state["environments"] if e["slug"] == body["environment"]), None)
                if env is None:
                    return not_found(f"environment {body['environment']} not found")
            clouds = self.platform.state["clouds"]
            if any(c["cloud_account"] == account for c in clouds):
                return conflict(f"AWS account {account} is already connected")
            cloud = {"id": f"cloud-{len(clouds) + 1}", "name": body.get("accountName") or f"AWS {account}",
                     "slug": body.get("accountSlug") or f"aws-{account}", "is_active": True, "created": now(),
                     "cloud_account": account, "assume_role_arn": PLATFORM_ROLE}
            clouds.append(cloud)
            if env is not None:
                env["cloud_account"] = account
            return 200, dict(cloud)

    def _rescue(self, req):
        parts = {part.name: part for part in req.parts()}
        if "terraform" not in parts:
            return bad_request("part 'terraform' is required")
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
            # `setup aws`: the keys of the stand-in's account, in place of any
            # of the shell's (a session token of real keys would spoil them).
            "AWS_ENDPOINT_URL_STS": self.aws.url,
            "AWS_ENDPOINT_URL_CLOUDFORMATION": self.aws.url,
            "AWS_ACCESS_KEY_ID": self.aws_key,
            "AWS_SECRET_ACCESS_KEY": self.aws_secret,
            "AWS_SESSION_TOKEN": "",
            "AWS_REGION": AWS_REGION,
        }

    def shell_lines(self):
        """The settings as lines a POSIX shell runs."""
        return [f"export {k}={shlex.quote(v)}" for k, v in self.settings().items()]

    def stop(self):
        for s in (self.platform, self.webapp, self.identity, self.github, self.mixpanel, self.aws):
            s.stop()


def main():
    emu = Emulator()
    env_file = os.environ.get("KESTRO_EMULATOR_ENV_FILE")
    lines = emu.shell_lines()
    if env_file:
        # Whole or not at all (a reader waits for the file to appear), and
        # owner-only: it holds the stand-in's AWS keys. A new file of a name
        # of its own, so a name planted in a shared folder is never written
        # through.
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(env_file)), prefix=".emulator-env-")
        try:
            with os.fdopen(fd, "w") as f:
                f.write("\n".join(lines) + "\n")
            os.replace(tmp, env_file)
        except BaseException:
            os.unlink(tmp)
            raise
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
