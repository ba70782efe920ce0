"""A small threaded HTTP server base shared by the fakes."""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Recorded:
    """One request as the fake saw it."""

    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body
        self.time = time.monotonic()

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return f"<{self.method} {self.path} {self.body[:200]!r}>"


class FakeServer:
    """Runs `handle(request, handler)` for every request on a thread of its own.

    Subclasses override `handle`, which returns (status, headers, body) or
    None after answering through the handler itself.
    """

    def __init__(self, host="127.0.0.1", port=0):
        self.requests = []
        # Connections accepted (TLS handshakes included, whether or not a
        # request followed); each recorded request says which one it came on.
        self.connections = 0
        self.connection_times = []  # time.monotonic() of each accept
        self._lock = threading.Lock()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # An answer's last segment otherwise waits for the client's
            # delayed ACK (up to 40 ms) now that the client keeps its
            # connection open.
            disable_nagle_algorithm = True

            def log_message(self, *args):  # keep test output clean
                pass

            def setup(self):
                with fake._lock:
                    fake.connections += 1
                    fake.connection_times.append(time.monotonic())
                    self.connection_number = fake.connections
                super().setup()

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                rec = Recorded(self.command, self.path, dict(self.headers.items()), body)
                rec.connection = self.connection_number
                with fake._lock:
                    fake.requests.append(rec)
                result = fake.handle(rec, self)
                if result is None:
                    return
                status, headers, payload = result
                if isinstance(payload, (dict, list)):
                    payload = json.dumps(payload).encode()
                    headers = {"Content-Type": "application/json", **(headers or {})}
                elif isinstance(payload, str):
                    payload = payload.encode()
                self.send_response(status)
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(payload)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = _serve

        self.httpd = ThreadingHTTPServer((host, port), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.url = f"http://{host}:{self.port}"
        # serve_forever looks for a shutdown request once per poll interval;
        # the default half second made every fake's stop cost up to 0.5 s.
        self._thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.01},
                                        daemon=True)

    def handle(self, request, handler):
        return 404, {}, b""

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def snapshot(self):
        with self._lock:
            return list(self.requests)

    def wait_for(self, predicate, timeout=10.0):
        """Waits until some recorded request satisfies predicate."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for r in self.snapshot():
                if predicate(r):
                    return r
            time.sleep(0.02)
        return None


class Redirecting(FakeServer):
    """Answers every request with a redirect (status `status`) to the same
    path under `target`, as a network attacker in the middle would."""

    def __init__(self, target, status=302, host="127.0.0.1", port=0):
        super().__init__(host, port)
        self.target = target
        self.status = status

    def handle(self, request, handler):
        return self.status, {"Location": self.target + request.path}, b""
