"""A local stand-in for the Velakestro platform API.

Every request is recorded as it arrived (method, path with query, headers,
body). Answers come from routes that a test scripts per (method, path):

    platform.script("POST", "/package/search", 200, {"packages": [], "results": 0, "total": 0})
    platform.script("GET", "/task/{task}/status", handler=lambda req: (200, {...}))
    platform.sequence("GET", "/task/t1/status", [(200, {"status": "pending"}), (200, {"status": "completed"})])

Paths are given under the API prefix ("/package/search" means
"/api/v1/package/search"); a segment written "{name}" matches any one
segment and reaches a handler as `req.params["name"]`. A handler receives a
`PlatformRequest` and returns (status, body) or (status, headers, body); a
body that is a dict or list is sent as JSON. A route without an answer of
its own falls back to the platform's "not found" error.

The class keeps `state` (catalogue, environments, clouds, tasks) for handlers
that want to behave like the real service; stateful routes are registered
with `route` in the same way as scripted ones.
"""

import json
import threading
from urllib.parse import parse_qs, urlsplit

from .server import FakeServer

API_PREFIX = "/api/v1"


def platform_error(status, error, message):
    """The platform's error body."""
    return {"statusCode": status, "error": error, "message": message}


class Part:
    """One part of a multipart/form-data body."""

    def __init__(self, headers, data):
        self.headers = headers  # header name (as sent) -> value
        self.data = data  # bytes

    def header(self, name):
        for k, v in self.headers.items():
            if k.lower() == name.lower():
                return v
        return None

    def _disposition_param(self, key):
        disp = self.header("Content-Disposition") or ""
        for piece in disp.split(";")[1:]:
            k, _, v = piece.strip().partition("=")
            if k == key:
                return v[1:-1] if v.startswith('"') and v.endswith('"') else v
        return None

    @property
    def name(self):
        return self._disposition_param("name")

    @property
    def filename(self):
        return self._disposition_param("filename")

    @property
    def content_type(self):
        return self.header("Content-Type")

    def text(self):
        return self.data.decode("utf-8")

    def __repr__(self):
        return f"<Part {self.name!r} filename={self.filename!r} {len(self.data)} bytes>"


def split_multipart(content_type, body):
    """Splits a multipart body into its parts, in order, with their headers."""
    marker = "boundary="
    at = (content_type or "").find(marker)
    if at < 0:
        raise ValueError(f"not a multipart content type: {content_type!r}")
    boundary = content_type[at + len(marker):].split(";")[0].strip().strip('"')
    delim = b"--" + boundary.encode()
    parts = []
    pos = body.find(delim)
    if pos < 0:
        raise ValueError("boundary not found in body")
    while True:
        pos += len(delim)
        if body[pos:pos + 2] == b"--":
            return parts
        if body[pos:pos + 2] != b"\r\n":
            raise ValueError("malformed delimiter line")
        pos += 2
        end = body.find(b"\r\n" + delim, pos)
        if end < 0:
            raise ValueError("closing boundary missing")
        chunk = body[pos:end]
        head, sep, data = chunk.partition(b"\r\n\r\n")
        if not sep:
            raise ValueError("part without a header block")
        headers = {}
        for line in head.decode("utf-8").split("\r\n"):
            if line:
                k, _, v = line.partition(":")
                headers[k] = v.strip()
        parts.append(Part(headers, data))
        pos = end + 2


class PlatformRequest:
    """What a handler sees of one request."""

    def __init__(self, recorded, route_path, params):
        self.recorded = recorded
        self.method = recorded.method
        self.path = route_path  # under the API prefix, without the query
        self.params = params
        self.query = {k: v[-1] for k, v in parse_qs(urlsplit(recorded.path).query, keep_blank_values=True).items()}
        self.headers = recorded.headers
        self.body = recorded.body

    def header(self, name):
        return header(self.recorded, name)

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def parts(self):
        return split_multipart(self.header("Content-Type"), self.body)


def header(recorded, name):
    """A header of a recorded request, by case-insensitive name, or None."""
    for k, v in recorded.headers.items():
        if k.lower() == name.lower():
            return v
    return None


def multipart_parts(recorded):
    """The parts of a recorded multipart request."""
    return split_multipart(header(recorded, "Content-Type"), recorded.body)


class _Route:
    def __init__(self, method, pattern, answers):
        self.method = method
        self.pattern = pattern
        self.segments = pattern.strip("/").split("/") if pattern.strip("/") else []
        self.answers = list(answers)
        self._lock = threading.Lock()

    def match(self, method, path):
        if method != self.method:
            return None
        segs = path.strip("/").split("/") if path.strip("/") else []
        if len(segs) != len(self.segments):
            return None
        if path.endswith("/") != self.pattern.endswith("/"):
            return None
        params = {}
        for want, got in zip(self.segments, segs):
            if want.startswith("{") and want.endswith("}"):
                params[want[1:-1]] = got
            elif want != got:
                return None
        return params

    def next_answer(self):
        """The answers in turn; the last one repeats."""
        with self._lock:
            if not self.answers:
                return None
            if len(self.answers) > 1:
                return self.answers.pop(0)
            return self.answers[0]

    @property
    def exact(self):
        return "{" not in self.pattern


class FakePlatform(FakeServer):
    def __init__(self, prefix=API_PREFIX):
        super().__init__()
        self.prefix = prefix
        self._routes = []
        self._routes_lock = threading.Lock()
        # In-memory platform state for stateful handlers.
        self.state = {"catalogue": {}, "environments": [], "clouds": [], "tasks": {}}

    # ---- scripting ----------------------------------------------------------

    def _full(self, path):
        return path if path.startswith(self.prefix + "/") else self.prefix + path

    def _add(self, route):
        with self._routes_lock:
            # The newest script for the same route replaces the older one.
            self._routes = [r for r in self._routes if (r.method, r.pattern) != (route.method, route.pattern)]
            self._routes.append(route)

    def script(self, method, path, status=200, body=None, headers=None, handler=None):
        """Answers (method, path) with a fixed answer, or with handler(req)."""
        answer = handler if handler is not None else (status, headers or {}, {} if body is None else body)
        self._add(_Route(method.upper(), self._full(path), [answer]))

    def sequence(self, method, path, answers):
        """Answers successive requests in turn, each answer a (status, body),
        a (status, headers, body) or a handler; the last answer then repeats."""
        if not answers:
            raise ValueError("a sequence needs at least one answer")
        items = [a if callable(a) else (a[0], {}, a[1]) if len(a) == 2 else a for a in answers]
        self._add(_Route(method.upper(), self._full(path), items))

    def route(self, method, path):
        """Decorator form of script(..., handler=fn) for stateful handlers."""

        def register(fn):
            self.script(method, path, handler=fn)
            return fn

        return register

    def clear(self):
        with self._routes_lock:
            self._routes = []

    # ---- what was asked -----------------------------------------------------

    def calls(self, method=None, path=None):
        """Recorded requests, optionally those to one method and path (the
        path under the prefix, query ignored)."""
        out = []
        for r in self.snapshot():
            if method and r.method != method.upper():
                continue
            if path and urlsplit(r.path).path != self._full(path):
                continue
            out.append(r)
        return out

    def last(self, method=None, path=None):
        found = self.calls(method, path)
        return found[-1] if found else None

    # ---- answering ----------------------------------------------------------

    def _find(self, method, path):
        with self._routes_lock:
            routes = list(self._routes)
        for want_exact in (True, False):
            for r in reversed(routes):
                if r.exact != want_exact:
                    continue
                params = r.match(method, path)
                if params is not None:
                    return r, params
        return None, None

    def handle(self, request, handler):
        path = urlsplit(request.path).path
        route, params = self._find(request.method, path)
        answer = route.next_answer() if route else None
        if answer is None:
            return 404, {}, platform_error(404, "Not Found", f"Cannot {request.method} {path}")
        if callable(answer):
            result = answer(PlatformRequest(request, path[len(self.prefix):], params))
            if result is None:
                return None
            if len(result) == 2:
                status, body = result
                return status, {}, body
            return result
        return answer
