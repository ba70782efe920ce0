"""The fake platform that the command tests script: routing, sequences,
handlers, the default error answer and multipart splitting. Commands lean on
these rules, so they are pinned here."""

import json
import urllib.error
import urllib.request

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
