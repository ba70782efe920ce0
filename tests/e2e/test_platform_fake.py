"""The fake platform that the command tests script: routing, sequences,
handlers, the default error answer and multipart splitting. Commands lean on
these rules, so they are pinned here. And the emulator's platform, which
answers as the real service does."""

import io
import json
import urllib.error
import urllib.request
import zipfile

import pytest

from fakes.platform import FakePlatform, multipart_parts, split_multipart


def call(p, method, path, body=None, headers=None):
    req = urllib.request.Request(p.url + path, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


@pytest.fixture
def fake():
    with FakePlatform() as p:
        yield p


def test_scripted_routes_answer_and_everything_is_recorded(fake):
    fake.script("GET", "/environments", 200, [{"id": "e1"}])
    fake.script("POST", "/package/search", 201, {"total": 1})
    fake.script("GET", "/task/{task}/status", handler=lambda req: (200, {"task": req.params["task"], "q": req.query}))

    cases = [
        ("GET", "/api/v1/environments?all=true", None, 200, [{"id": "e1"}]),
        ("POST", "/api/v1/package/search", b'{"query":"*x*"}', 201, {"total": 1}),
        ("GET", "/api/v1/task/t7/status?a=1", b'{"taskId":"t7"}', 200, {"task": "t7", "q": {"a": "1"}}),
        ("DELETE", "/api/v1/environments", None, 404,
         {"statusCode": 404, "error": "Not Found", "message": "Cannot DELETE /api/v1/environments"}),
        ("GET", "/environments", None, 404,
         {"statusCode": 404, "error": "Not Found", "message": "Cannot GET /environments"}),
    ]
    for method, path, body, status, answer in cases:
        got_status, got_body = call(fake, method, path, body, {"Authorization": "Bearer t"})
        assert (got_status, json.loads(got_body)) == (status, answer), path

    recorded = fake.snapshot()
    assert [(r.method, r.path) for r in recorded] == [(c[0], c[1]) for c in cases]
    assert recorded[2].body == b'{"taskId":"t7"}'
    assert recorded[0].headers["Authorization"] == "Bearer t"
    assert [r.path for r in fake.calls("GET", "/environments")] == ["/api/v1/environments?all=true"]
    assert fake.last("POST", "/package/search").json() == {"query": "*x*"}


def test_sequences_advance_then_repeat_and_newer_scripts_win(fake):
    fake.sequence("GET", "/task/t1/status", [(200, {"status": "pending"}), (200, {"status": "installing"}),
                                             (200, {"status": "completed"})])
    seen = [json.loads(call(fake, "GET", "/api/v1/task/t1/status")[1])["status"] for _ in range(4)]
    assert seen == ["pending", "installing", "completed", "completed"]

    fake.script("GET", "/task/{id}/status", 500, {"error": "pattern"})
    fake.script("GET", "/task/t1/status", 200, {"status": "exact"})
    assert json.loads(call(fake, "GET", "/api/v1/task/t1/status")[1]) == {"status": "exact"}
    assert call(fake, "GET", "/api/v1/task/t2/status")[0] == 500
    # A raw body goes out as it is, an empty one too.
    fake.script("POST", "/rescue/tf/extract", 200, b"PK\x03\x04")
    fake.script("POST", "/deployment/d1/approve", 204, b"")
    assert call(fake, "POST", "/api/v1/rescue/tf/extract", b"") == (200, b"PK\x03\x04")
    assert call(fake, "POST", "/api/v1/deployment/d1/approve", b"") == (204, b"")


def test_multipart_bodies_split_into_parts():
    boundary = "b0undary"
    body = (
        f"--{boundary}\r\n"
        'Content-Disposition: form-data; name="package"; filename="bundle.zip"\r\n'
        "Content-Type: application/zip\r\n\r\n"
    ).encode() + b"PK\x03\x04\r\n--b0und\r\n" + (
        f"\r\n--{boundary}\r\n"
        'Content-Disposition: form-data; name="private"\r\n\r\n'
        "true"
        f"\r\n--{boundary}--\r\n"
    ).encode()
    parts = split_multipart(f"multipart/form-data; boundary={boundary}", body)
    assert [(p.name, p.filename, p.content_type) for p in parts] == [
        ("package", "bundle.zip", "application/zip"),
        ("private", None, None),
    ]
    assert parts[0].data == b"PK\x03\x04\r\n--b0und\r\n"
    assert parts[1].text() == "true"

    with FakePlatform() as fake:
        fake.script("POST", "/package", 201, {"name": "demo"})
        call(fake, "POST", "/api/v1/package", body, {"Content-Type": f"multipart/form-data; boundary={boundary}"})
        assert [p.name for p in multipart_parts(fake.last("POST", "/package"))] == ["package", "private"]

    with pytest.raises(ValueError):
        split_multipart("application/json", body)


# --- the emulator's platform ---------------------------------------------------
# What kestro meets when a user tries it against the emulator: the answers of
# the real service, errors included, so the walkthrough teaches what happens.

def zipped(files):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in files.items():
            z.writestr(name, data)
    return buf.getvalue()


def upload(parts):
    """A multipart body of (name, filename, content type, bytes) parts."""
    boundary = "emulator-test-boundary"
    body = b""
    for name, filename, ctype, data in parts:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; filename=\"{filename}\"\r\n"
                 f"Content-Type: {ctype}\r\n\r\n").encode() + data + b"\r\n"
    return f"multipart/form-data; boundary={boundary}", body + f"--{boundary}--\r\n".encode()


class EmulatorClient:
    def __init__(self, emu, token):
        self.emu = emu
        self.token = token

    def __call__(self, method, path, body=None, token=None):
        headers = {"Authorization": self.token if token is None else token, "Content-Type": "application/json"}
        if isinstance(body, tuple):
            headers["Content-Type"], data = body
        else:
            data = None if body is None else json.dumps(body).encode()
        status, answer = call(self.emu.platform, method, "/api/v1" + path, data, headers)
        return status, json.loads(answer) if answer else None

    def publish(self, name, version):
        manifest = json.dumps({"name": name, "version": version}).encode()
        return self("POST", "/package", upload([("package", "bundle.zip", "application/zip", zipped({"main.tf": ""})),
                                                ("kestro", "kestro.json", "application/json", manifest)]))


@pytest.fixture
def emu():
    from fakes.emulator import Emulator

    e = Emulator()
    yield e
    e.stop()


@pytest.fixture
def api(emu):
    return EmulatorClient(emu, "Bearer " + emu.identity.token(sub="demo-user"))


def error(status, name, message):
    return status, {"statusCode": status, "error": name, "message": message}


def test_emulator_answers_only_a_signed_in_user(emu, api):
    refused = error(401, "Unauthorized", "a valid sign-in token is required")
    for token in ["", "Bearer", "Bearer not-a-token", emu.identity.token(),  # no scheme word
                  "Bearer " + emu.identity.token(exp=-60),  # expired
                  "Bearer " + emu.identity.token(key=emu.identity.other_key)]:  # another key's
        assert api("GET", "/environments", token=token) == refused, token
    assert api("GET", "/environments") == (200, [])


def test_emulator_refuses_unknown_names_with_the_platforms_error(emu, api):
    assert api.publish("web", "1.0.0")[0] == 200
    assert api("POST", "/environment", {"default": False, "name": "staging"})[0] == 200
    assert api("POST", "/environment", {"default": False, "name": "old"})[0] == 200
    assert api("DELETE", "/environment", {"slug": "old"})[0] == 200

    def install(package, version="", env=None):
        body = {"package": package, "version": version, "force": False, "props": {}}
        if env is not None:
            body["env"] = env
        return api("POST", "/package/install", body)

    for got, want in [
        (install("nope", env="staging"), error(404, "Not Found", "blueprint nope not found")),
        (install("web", "9.9.9", "staging"), error(404, "Not Found", "blueprint web has no version 9.9.9")),
        (install("web", env="prod"), error(404, "Not Found", "environment prod not found")),
        (install("web", env="old"), error(400, "Bad Request", "environment old is disabled")),
        (install("web"), error(400, "Bad Request",
                               "no environment given and no default environment: name one with --env")),
        (api("GET", "/package/versions?package=nope"), error(404, "Not Found", "blueprint nope not found")),
        (api("POST", "/package/status", {"package": "nope"}), error(404, "Not Found", "blueprint nope not found")),
        (api.publish("web", "1.0.0"), error(409, "Conflict", "version 1.0.0 of blueprint web is already published")),
        (api("POST", "/environment", {"default": False, "name": "Staging"}),
         error(409, "Conflict", "environment staging already exists")),
        (api("PUT", "/environment", {"slug": "prod"}), error(404, "Not Found", "environment prod not found")),
        (api("DELETE", "/environment", {"id": "env-9"}), error(404, "Not Found", "environment env-9 not found")),
        (api("GET", "/task/task-1/status", {"taskId": "task-1"}), error(404, "Not Found", "task task-1 not found")),
        (api("POST", "/deployment/bd-1/approve"), error(404, "Not Found", "deployment bd-1 not found")),
    ]:
        assert got == want
    assert emu.installations == {}

    # The default environment is the one an install without --env goes to.
    assert api("POST", "/environment", {"default": True, "name": "prod"})[0] == 200
    status, answer = install("web")
    assert status == 200 and emu.installations[answer["task"]].env == "prod"
    assert emu.installations[answer["task"]].version == "1.0.0"


def test_every_install_walks_its_own_task_through_approval(emu, api):
    api.publish("web", "1.0.0")
    api("POST", "/environment", {"default": False, "name": "staging"})

    def install():
        status, answer = api("POST", "/package/install",
                             {"package": "web", "version": "1.0.0", "force": False, "env": "staging", "props": {}})
        assert status == 200
        return answer

    def status(task):
        code, answer = api("GET", f"/task/{task}/status", {"taskId": task})
        assert code == 200 and answer["task"] == task
        return answer["status"]

    first = install()
    assert (first["task"], first["blueprintDeployment"], first["artifactDeployment"]) == ("task-1", "bd-1", "ad-1")
    assert [status("task-1") for _ in range(4)] == ["pending", "processing", "waiting_for_input",
                                                    "waiting_for_input"]  # held until approved
    second = install()  # a new task starts from the beginning while the first waits
    assert (second["task"], second["blueprintDeployment"]) == ("task-2", "bd-2")
    assert status("task-2") == "pending"
    assert api("POST", "/deployment/bd-2/approve") == error(409, "Conflict",
                                                            "deployment bd-2 is not waiting for approval")
    assert api("POST", "/deployment/bd-1/approve") == (200, {"deployment": "bd-1", "parent": "", "type": "blueprint",
                                                             "stage": "approved"})
    assert api("POST", "/deployment/bd-1/approve")[0] == 409  # once per plan
    assert api("POST", "/package/status", {"package": "web"})[1]["inUse"] is False
    assert [status("task-1") for _ in range(5)] == ["waiting_for_input", "installing", "installing", "completed",
                                                    "completed"]
    # Completed: the blueprint is in use and its version counts the install.
    assert api("POST", "/package/status", {"package": "web"}) == (200, {"version": "1.0.0", "inUse": True,
                                                                        "downloaded": True})
    assert api("GET", "/package/versions?package=web")[1]["versions"][0]["downloads"] == 1
    assert status("task-2") == "processing"


def test_emulator_registers_only_a_stack_that_aws_created(emu, api):
    from fakes.emulator import AWS_ACCOUNT, PLATFORM_ROLE

    assert api("GET", "/setup/preflight?provider=aws") == (200, {
        "cloud_provider": "aws", "arn": PLATFORM_ROLE, "template_url": emu.webapp.template_url,
        "external_id": emu.external_id, "organization": "Velakestro"})
    assert api("GET", "/setup/preflight?vendor=acme&provider=aws")[1]["organization"] == "Acme"
    assert api("GET", "/setup/preflight?vendor=zzz&provider=aws") == error(
        404, "PREFLIGHT_SCRIPT_NOT_FOUND", "vendor zzz has no onboarding script")
    assert api("GET", "/setup/preflight?provider=gcp") == error(400, "Bad Request", "unknown cloud provider gcp")
    with urllib.request.urlopen(emu.webapp.template_url, timeout=5) as r:
        assert b"AWS::IAM::Role" in r.read()

    stack = f"arn:aws:cloudformation:eu-west-1:{AWS_ACCOUNT}:stack/VelakestroSetup/1"
    emu.aws.stacks["VelakestroSetup"] = stack  # as CreateStack leaves it
    api("POST", "/environment", {"default": False, "name": "production"})
    good = {"roleArnId": PLATFORM_ROLE, "cloudFormationStackId": stack, "accountId": AWS_ACCOUNT,
            "provider": "aws", "environment": "production"}
    for body, want in [
        ({**good, "provider": "gcp"}, error(400, "Bad Request", "unknown cloud provider gcp")),
        ({**good, "roleArnId": "arn:aws:iam::1:role/x"},
         error(400, "Bad Request", "role arn:aws:iam::1:role/x is not the platform's onboarding role")),
        ({**good, "cloudFormationStackId": stack + "0"}, error(404, "Not Found", f"stack {stack}0 not found in AWS")),
        ({**good, "accountId": "444455556666"},
         error(400, "Bad Request", f"stack {stack} is not in AWS account 444455556666")),
        ({**good, "environment": "prod"}, error(404, "Not Found", "environment prod not found")),
    ]:
        assert api("POST", "/cloud", body) == want
    assert api("POST", "/vendor/setup", {"vendor": "zzz", "cloud": good}) == error(
        404, "PREFLIGHT_SCRIPT_NOT_FOUND", "vendor zzz has no onboarding script")
    assert api("GET", "/clouds") == (200, [])

    status, cloud = api("POST", "/cloud", {**good, "accountSlug": "main"})
    assert status == 200
    assert {k: v for k, v in cloud.items() if k != "created"} == {
        "id": "cloud-1", "name": f"AWS {AWS_ACCOUNT}", "slug": "main", "is_active": True,
        "cloud_account": AWS_ACCOUNT, "assume_role_arn": PLATFORM_ROLE}
    assert api("GET", "/clouds") == (200, [cloud])
    assert api("GET", "/environments")[1][0]["cloud_account"] == AWS_ACCOUNT
    assert api("POST", "/vendor/setup", {"vendor": "acme", "cloud": good}) == error(
        409, "Conflict", f"AWS account {AWS_ACCOUNT} is already connected")
