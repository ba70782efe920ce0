"""Signing in: login, logout, whoami, update-port and the local callback
server, against a fake identity service (key set and tokens) and a fake web
sign-in page, with a scripted browser stand-in and with headless Chromium."""

import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest
import yaml

from conftest import HANDOFF_ROUTE_ID, assert_owner_only, err, free_port, out

FAKES = Path(__file__).parent / "fakes"
HANDOFF_BROWSER = str(FAKES / "handoff_browser.py")
CHROMIUM = "/usr/bin/chromium"
CORS_HEADERS = {
    "Access-Control-Allow-Credentials": "true",
    "Access-Control-Allow-Headers": "Content-Type, Content-Length, Accept-Encoding,X-CSRF-Token, Authorization, "
    "accept, origin, Cache-Control, X-Requested-With, Token",
    "Access-Control-Allow-Methods": "POST, OPTIONS, GET, PUT, DELETE",
}


def without_release_check(text):
    """login runs the release check first; these tests are about the sign-in."""
    return "".join(l for l in text.splitlines(keepends=True) if not l.startswith("error get last version: "))


def settings(kestro):
    return yaml.safe_load(kestro.settings_file.read_text()) or {}


def start(kestro, *args, env=None):
    """Starts kestro in the background with a pipe for its input."""
    e = dict(kestro.env)
    e.update(env or {})
    return subprocess.Popen([kestro.binary, *args], env=e, cwd=kestro.home, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(proc, timeout=20):
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        raise AssertionError(f"kestro did not end: {stdout!r} {stderr!r}")
    return proc.returncode, stdout.decode(), stderr.decode()


def read_lines(proc, n, timeout=10, at_least=None):
    """Reads n lines of a running kestro's output, giving up after timeout."""
    lines, buf = [], b""
    deadline = time.monotonic() + timeout
    fd = proc.stdout.fileno()
    while len(lines) < n and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            lines.append(line.decode() + "\n")
    assert len(lines) >= (n if at_least is None else at_least), lines
    return lines


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.communicate()


def call(port, path, method="GET", headers=None, timeout=10):
    """One request to the callback server: (status, headers, body)."""
    deadline = time.monotonic() + timeout
    while True:
        req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as res:
                return res.status, res.headers, res.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read().decode()
        except (urllib.error.URLError, ConnectionError):
            # The server starts listening once the sign-in flow runs.
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


TOKEN_PATH = f"/{HANDOFF_ROUTE_ID}/handoff/jwt"
CANCEL_PATH = TOKEN_PATH + "/cancel"


@pytest.fixture
def signin(kestro, identity, webapp):
    """A kestro whose callback port is free and stored in the settings, with
    other settings that a sign-in must keep."""
    port = free_port()
    kestro.write_settings(f'port: "{port}"\nstatusinterval: 2500\nrolearnid: arn:aws:iam::1:role/x\n')
    kestro.port = port
    return kestro


def test_login_through_the_sign_in_page(signin, identity, webapp):
    bearer = identity.bearer(sub="user-7")
    webapp.authorization = bearer
    r = signin.run("login", env={"BROWSER": HANDOFF_BROWSER}, timeout=60)
    assert r.returncode == 0, err(r)
    assert without_release_check(out(r)) == "Logged in successfully\n"
    s = settings(signin)
    assert s["token"] == bearer
    assert s["userid"] == "user-7"
    assert s["port"] == str(signin.port) and s["statusinterval"] == 2500
    assert s["rolearnid"] == "arn:aws:iam::1:role/x"
    assert_owner_only(signin.settings_file, 0o600)
    # The page was opened with the stored port, and the browser could read
    # the answer: the preflight named the web application's origin.
    assert [r.path for r in webapp.sign_in_requests()][0] == f"/cli-sign-in?port={signin.port}"
    report = webapp.wait_report()
    assert report == {"status": 200, "body": '"OK"\n', "preflight": 204, "allow_origin": webapp.origin}
    # The token never reaches the log.
    if signin.log_file.exists():
        assert bearer.split()[1] not in signin.log_file.read_text()


def test_login_logs_without_the_token(signin, identity, webapp):
    signin.write_settings(f'port: "{signin.port}"\nlog: true\n')
    webapp.authorization = identity.bearer(sub="user-8")
    r = signin.run("login", env={"BROWSER": HANDOFF_BROWSER}, timeout=60)
    assert r.returncode == 0, err(r)
    log = signin.log_file.read_text()
    assert webapp.authorization.split()[1] not in log
    messages = [json.loads(line).get("message") for line in log.splitlines()]
    for m in ("get request with headers", "get user id from token", "save token and user ID to env config",
              "response to front is successful", "save user id to config"):
        assert m in messages


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


# A squatter on either loopback address would receive the hand-over of a
# browser that resolves "localhost" there: the sign-in does not start.
@pytest.mark.parametrize("family,address", [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")],
                         ids=["127.0.0.1", "::1"])
def test_login_when_the_port_is_taken(signin, recording_browser, family, address):
    if family == socket.AF_INET6 and not ipv6_loopback():
        pytest.skip("this machine has no IPv6 loopback address")
    browser, opened = recording_browser
    with socket.socket(family) as s:
        s.bind((address, signin.port))
        s.listen()
        r = signin.run("login", timeout=30, env={"BROWSER": browser})
    assert r.returncode == 1
    text = without_release_check(out(r))
    assert f"port {signin.port}" in text and "kestro update-port" in text
    assert "address already in use" in text
    assert "token" not in settings(signin)
    # The page would hand the token to whoever holds the port: never opened.
    assert not opened.exists()


# Inside a network namespace of its own whose loopback has no IPv6 address,
# runs one test of this file and ends with its status.
WITHOUT_IPV6 = r"""
import fcntl, socket, struct, sys
lo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
fcntl.ioctl(lo, 0x8914, struct.pack("16sH14x", b"lo", 0x1 | 0x8 | 0x40))  # SIOCSIFFLAGS: up, loopback, running
with open("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "w") as f:
    f.write("1")
try:
    socket.socket(socket.AF_INET6).bind(("::1", 0))
    sys.exit("::1 is still there")
except OSError:
    pass
import pytest
sys.exit(pytest.main(sys.argv[1:]))
"""


@pytest.mark.not_under_wine("a network namespace of its own: the wine server stays outside it")
def test_login_on_a_machine_without_ipv6():
    """No ::1 (address not available) is no squatter: the sign-in goes on
    over 127.0.0.1."""
    if not shutil.which("unshare") or subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode:
        pytest.skip("no network namespace can be made here")
    r = subprocess.run(["unshare", "-rn", sys.executable, "-c", WITHOUT_IPV6,
                        f"{__file__}::test_login_through_the_sign_in_page", "-q", "-p", "no:cacheprovider"],
                       capture_output=True, timeout=240, cwd=Path(__file__).parent)
    assert r.returncode == 0, out(r) + err(r)
    assert "1 passed" in out(r)


def test_login_cannot_open_browser_prints_the_address(signin, webapp):
    proc = start(signin, "login", env={"BROWSER": "/nonexistent/browser"})
    try:
        expected = f"{webapp.sign_in_url}?port={signin.port}"
        lines = [l for l in read_lines(proc, 3, at_least=2) if not l.startswith("error get last version: ")]
        assert lines[0].startswith("Error open redirect url in browser ")
        assert expected in lines[1]
        # Still waiting: a hand-over by hand completes the sign-in.
        assert proc.poll() is None
    finally:
        stop(proc)


def test_callback_routes(signin, identity, webapp):
    """Every answer of the callback server, while a login waits."""
    port = signin.port
    proc = start(signin, "login")  # BROWSER does nothing: the test is the browser
    try:
        origin = {"Origin": webapp.origin}
        # Preflight: 204, the CORS headers naming the page's origin, no body.
        status, headers, body = call(port, TOKEN_PATH, "OPTIONS", {
            **origin, "Access-Control-Request-Method": "GET",
            "Access-Control-Request-Headers": "authorization",
            "Access-Control-Request-Private-Network": "true"})
        assert (status, body) == (204, "")
        assert headers["Access-Control-Allow-Origin"] == webapp.origin
        for k, v in CORS_HEADERS.items():
            assert headers[k] == v
        assert headers["Access-Control-Allow-Private-Network"] == "true"
        status, headers, _ = call(port, CANCEL_PATH, "OPTIONS", origin)
        assert status == 204 and "Access-Control-Allow-Private-Network" not in headers

        failures = [
            ({}, '{"error":"token is empty"}\n'),
            ({"Authorization": ""}, '{"error":"token is empty"}\n'),
            ({"Authorization": identity.bearer(exp=-1)}, '{"error":"Access token is expired"}\n'),
            ({"Authorization": identity.bearer(key=identity.other_key)},
             '{"error":"crypto/rsa: verification error"}\n'),
            ({"Authorization": identity.bearer(alg="HS256")}, '{"error":"key is of invalid type"}\n'),
            ({"Authorization": identity.bearer(alg="none")}, '{"error":"\'none\' signature type is not allowed"}\n'),
            ({"Authorization": identity.bearer(nbf=60)}, '{"error":"Token is not valid yet"}\n'),
            ({"Authorization": identity.token()}, '{"error":"the authorization value has no token after the scheme word"}\n'),
        ]
        for extra, want in failures:
            status, headers, body = call(port, TOKEN_PATH, "GET", {**origin, **extra})
            assert (status, body) == (500, want), extra
            assert headers["Access-Control-Allow-Origin"] == webapp.origin

        # Other paths, a trailing slash included: 404 without CORS headers.
        for path in (TOKEN_PATH + "/", "/handoff/jwt", "/", f"/{HANDOFF_ROUTE_ID}/handoff", CANCEL_PATH + "/x",
                     TOKEN_PATH.upper()):
            for method in ("GET", "OPTIONS", "POST"):
                status, headers, _ = call(port, path, method, origin)
                assert status == 404, (path, method)
                assert not any(h.lower().startswith("access-control-") for h in headers), (path, method)

        # Another page may neither hand over nor cancel, nor even ask.
        good = identity.bearer(sub="user-1")
        for foreign in ("http://evil.example", "null", webapp.origin.replace("127.0.0.1", "localhost"),
                        f"http://127.0.0.1:{free_port()}", "https://" + webapp.origin.split("://")[1]):
            for method, path, extra in (("GET", TOKEN_PATH, {"Authorization": good}),
                                        ("POST", TOKEN_PATH, {"Authorization": good}),
                                        ("OPTIONS", TOKEN_PATH, {}), ("GET", CANCEL_PATH, {})):
                status, headers, _ = call(port, path, method, {"Origin": foreign, **extra})
                assert status == 403, (foreign, method, path)
                assert "Access-Control-Allow-Origin" not in headers
        assert "token" not in settings(signin)
        assert proc.poll() is None, "a refused cancel leaves the program running"

        # A valid hand-over by POST; the page's origin with an explicit
        # default-free form is accepted, and so is a client without Origin.
        bearer = identity.bearer(sub="user-3")
        status, headers, body = call(port, TOKEN_PATH, "POST", {**origin, "Authorization": bearer})
        assert (status, body) == (200, '"OK"\n')
        assert headers["Access-Control-Allow-Origin"] == webapp.origin
        code, stdout, stderr = finish(proc)
        assert code == 0, stderr
        assert without_release_check(stdout) == "Logged in successfully\n"
        s = settings(signin)
        assert s["token"] == bearer and s["userid"] == "user-3"
        assert s["statusinterval"] == 2500 and s["rolearnid"] == "arn:aws:iam::1:role/x"
    finally:
        stop(proc)


# Names a request may give in Host; anything else is another site that had
# its own name resolve to this machine (DNS rebinding).
LOOPBACK_HOSTS = ["127.0.0.1:{port}", "LocalHost:{port}", "[::1]:{port}"]
FOREIGN_HOSTS = ["attacker.example:{port}", "127.0.0.1.attacker.example:{port}", "localhost:{other}", "localhost",
                 "[::1]", "localhost.:{port}", ""]


@pytest.mark.parametrize("good", LOOPBACK_HOSTS)
def test_only_loopback_host_names_are_served(signin, identity, good):
    """A page of another site reaches the server under its own name with a
    simple request that needs no Origin, carrying the attacker's own valid
    token: refused, nothing stored, the sign-in goes on."""
    port = signin.port
    proc = start(signin, "login")
    try:
        attacker = identity.bearer(sub="attacker")
        for host in FOREIGN_HOSTS:
            host = host.format(port=port, other=port + 1)
            for method, path, extra in (("GET", TOKEN_PATH, {"Authorization": attacker}),
                                        ("POST", TOKEN_PATH, {"Authorization": attacker}),
                                        ("OPTIONS", TOKEN_PATH, {}), ("GET", CANCEL_PATH, {})):
                status, headers, body = call(port, path, method, {"Host": host, **extra})
                assert (status, body) == (403, '{"error":"host not allowed"}\n'), (host, method, path)
                assert "Access-Control-Allow-Origin" not in headers
        assert "token" not in settings(signin)
        assert proc.poll() is None
        bearer = identity.bearer(sub="user-4")
        status, _, body = call(port, TOKEN_PATH, "GET", {"Host": good.format(port=port), "Authorization": bearer})
        assert (status, body) == (200, '"OK"\n')
        code, stdout, _ = finish(proc)
        assert (code, without_release_check(stdout)) == (0, "Logged in successfully\n")
        assert settings(signin)["token"] == bearer and settings(signin)["userid"] == "user-4"
    finally:
        stop(proc)


def raw_request(port, head):
    """Sends a request head as given, byte for byte: (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        c.sendall(head.encode())
        data = b""
        while chunk := c.recv(65536):
            data += chunk
    status_line, _, rest = data.partition(b"\r\n")
    return int(status_line.split()[1]), rest.partition(b"\r\n\r\n")[2].decode()


def test_a_request_naming_two_hosts_is_refused(signin, identity):
    """A request may carry one Host only: with two, whichever one a check
    reads, another reader of the request may take the other."""
    port = signin.port
    proc = start(signin, "login")
    try:
        call(port, "/", "GET")  # listening
        attacker = identity.bearer(sub="attacker")
        for hosts in ([f"127.0.0.1:{port}", f"attacker.example:{port}"],
                      [f"attacker.example:{port}", f"127.0.0.1:{port}"],
                      [f"localhost:{port}", f"localhost:{port}"]):
            for path in (TOKEN_PATH, CANCEL_PATH):
                head = f"GET {path} HTTP/1.1\r\n" + "".join(f"Host: {h}\r\n" for h in hosts)
                head += f"Authorization: {attacker}\r\nConnection: close\r\n\r\n"
                assert raw_request(port, head) == (400, '{"error":"more than one Host header"}\n'), (hosts, path)
        assert "token" not in settings(signin)
        assert proc.poll() is None, "a refused cancel ended the sign-in"
        bearer = identity.bearer(sub="user-8")
        head = f"GET {TOKEN_PATH} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: {bearer}\r\n\r\n"
        assert raw_request(port, head) == (200, '"OK"\n')
        code, stdout, _ = finish(proc)
        assert (code, without_release_check(stdout)) == (0, "Logged in successfully\n")
    finally:
        stop(proc)


def test_cross_site_requests_without_origin_are_refused(signin, identity, webapp):
    """An <img>, a link or a form of a foreign page sends no Origin, but the
    browser marks the request as coming from another site."""
    port = signin.port
    proc = start(signin, "login")
    try:
        attacker = identity.bearer(sub="attacker")
        for site in ("cross-site", "same-site", "Cross-Site"):
            for method, path, extra in (("GET", CANCEL_PATH, {}), ("POST", CANCEL_PATH, {}),
                                        ("GET", TOKEN_PATH, {"Authorization": attacker})):
                status, headers, body = call(port, path, method, {"Sec-Fetch-Site": site, **extra})
                assert (status, body) == (403, '{"error":"origin not allowed"}\n'), (site, method, path)
                assert "Access-Control-Allow-Origin" not in headers
        assert "token" not in settings(signin)
        # The sign-in page's own hand-over is cross-site too, with its Origin.
        bearer = identity.bearer(sub="user-5")
        status, _, body = call(port, TOKEN_PATH, "GET", {"Sec-Fetch-Site": "cross-site", "Origin": webapp.origin,
                                                         "Authorization": bearer})
        assert (status, body) == (200, '"OK"\n')
        code, stdout, _ = finish(proc)
        assert (code, without_release_check(stdout)) == (0, "Logged in successfully\n")
        assert settings(signin)["userid"] == "user-5"
    finally:
        stop(proc)


def test_every_method_reaches_the_routes(signin, identity):
    """The routes take every method; one that is no HTTP token is no request."""
    port = signin.port
    proc = start(signin, "login")
    try:
        for method in ("TRACE", "PATCH", "FOO", "M-SEARCH", "get"):
            assert call(port, TOKEN_PATH, method)[0::2] == (500, '{"error":"token is empty"}\n'), method
            assert call(port, "/elsewhere", method)[0] == 404, method
        assert call(port, TOKEN_PATH, "HEAD")[0::2] == (500, "")
        assert call(port, TOKEN_PATH, "G(T")[0] == 400
        bearer = identity.bearer(sub="user-6")
        assert call(port, TOKEN_PATH, "FOO", {"Authorization": bearer})[0::2] == (200, '"OK"\n')
        code, stdout, _ = finish(proc)
        assert (code, without_release_check(stdout)) == (0, "Logged in successfully\n")
        assert settings(signin)["userid"] == "user-6"
    finally:
        stop(proc)


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def send_body(port, path, size, chunked):
    """POSTs a body of `size` bytes, as fast as the server takes it; returns
    the answer's status line, or "" when the server closed first."""
    head = f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    head += "Transfer-Encoding: chunked\r\n\r\n" if chunked else f"Content-Length: {size}\r\n\r\n"
    block = b"x" * (1 << 20)
    if chunked:
        block = b"%x\r\n%s\r\n" % (len(block), block)
    with socket.create_connection(("127.0.0.1", port), timeout=60) as c:
        try:
            c.sendall(head.encode())
            for _ in range(size >> 20):
                c.sendall(block)
            return c.recv(4096).split(b"\r\n", 1)[0].decode()
        except OSError:
            return ""


def test_request_bodies_are_never_kept(signin, identity):
    """300 MiB sent at the server, to any path: it keeps none of it, and a
    body announced as too long is refused on the routes."""
    port = signin.port
    proc = start(signin, "login")
    try:
        call(port, "/", "GET")  # listening
        before = peak_memory_kib(proc.pid)
        for path, chunked, refusal in (("/elsewhere", False, "404"), (TOKEN_PATH, False, "413"),
                                       (TOKEN_PATH, True, "500")):
            answer = send_body(port, path, 300 << 20, chunked)
            assert answer in ("", f"HTTP/1.1 {refusal} " + {"404": "Not Found", "413": "Payload Too Large",
                                                            "500": "Internal Server Error"}[refusal]), answer
        grown = peak_memory_kib(proc.pid) - before
        assert grown < 32 << 10, f"peak memory grew by {grown} KiB"
        assert "token" not in settings(signin)
        bearer = identity.bearer(sub="user-7")
        assert call(port, TOKEN_PATH, "GET", {"Authorization": bearer})[0] == 200
        code, _, _ = finish(proc)
        assert code == 0 and settings(signin)["userid"] == "user-7"
    finally:
        stop(proc)


class Dribbler:
    """Clients that send the head of a request one byte a second, forever."""

    def __init__(self, port, n):
        self.socks = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(n)]
        for s in self.socks:
            s.sendall(b"GET /x HTTP/1.1\r\n")
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(1):
            for s in self.socks:
                try:
                    s.send(b"a")
                except OSError:
                    pass

    def open(self, s):
        """Whether the server still holds the connection."""
        s.setblocking(False)
        try:
            return s.recv(1) != b""
        except BlockingIOError:
            return True
        except OSError:
            return False
        finally:
            s.setblocking(True)

    def close(self):
        self._stop.set()
        self._thread.join()
        for s in self.socks:
            s.close()


def test_slow_clients_do_not_hold_the_hand_over(signin, identity):
    port = signin.port
    proc = start(signin, "login")
    lone = crowd = None
    try:
        call(port, "/", "GET")  # listening
        # A request that never completes is dropped at the time limit.
        lone = Dribbler(port, 1)
        deadline = time.monotonic() + 40
        while lone.open(lone.socks[0]) and time.monotonic() < deadline:
            time.sleep(0.2)
        assert not lone.open(lone.socks[0]), "a client sending one byte a second held its connection for 40 s"
        # Until then, a crowd of them holds its connections, and the page's
        # hand-over is answered meanwhile, long before their limit.
        crowd = Dribbler(port, 20)
        assert all(crowd.open(s) for s in crowd.socks)
        bearer = identity.bearer(sub="user-8")
        assert call(port, TOKEN_PATH, "GET", {"Authorization": bearer}, timeout=8)[0::2] == (200, '"OK"\n')
        code, _, _ = finish(proc)
        assert code == 0 and settings(signin)["userid"] == "user-8"
    finally:
        for d in (lone, crowd):
            if d:
                d.close()
        stop(proc)


def test_handoff_without_origin_is_served(signin, identity):
    proc = start(signin, "login")
    try:
        bearer = identity.bearer(sub="cli-user", extra={"scope": "all"})
        status, headers, body = call(signin.port, TOKEN_PATH, "GET", {"Authorization": bearer + " ignored"})
        assert (status, body) == (200, '"OK"\n')
        assert headers["Access-Control-Allow-Origin"] == signin.env["KESTRO_REDIRECT_URL_LOGIN"].rsplit("/", 1)[0]
        code, stdout, _ = finish(proc)
        assert (code, without_release_check(stdout)) == (0, "Logged in successfully\n")
        assert settings(signin)["token"] == bearer + " ignored"
    finally:
        stop(proc)


def test_second_handoff_is_answered_at_once(signin, identity):
    """whoami polls the settings and never takes the login notification: a
    second hand-over in the same run finds the notification full and must
    still be answered at once."""
    proc = start(signin, "whoami")
    try:
        proc.stdin.write(b"\n")
        proc.stdin.flush()
        status, _, body = call(signin.port, TOKEN_PATH, "GET", {"Authorization": identity.bearer(sub="first")})
        assert (status, body) == (200, '"OK"\n')
        # The first token stops verifying, so whoami keeps waiting for the
        # second hand-over.
        identity.keys = [identity.jwk(identity.other_key)]
        second = identity.bearer(sub="second", key=identity.other_key)
        status, _, body = call(signin.port, TOKEN_PATH, "GET", {"Authorization": second}, timeout=5)
        assert (status, body) == (200, '"OK"\n')
        code, stdout, _ = finish(proc)
        assert code == 0
        assert stdout == ("Nobody's signed in. Do you want to? [Yn] Logged in successfully\n"
                          "Logged in successfully\nYou're identified as second.\n")
    finally:
        stop(proc)


def test_cancel_ends_the_program(signin, webapp):
    proc = start(signin, "login")
    try:
        status, headers, body = call(signin.port, CANCEL_PATH, "PUT", {"Origin": webapp.origin})
        answered = time.monotonic()
        assert (status, body) == (200, '"OK"\n')
        assert headers["Access-Control-Allow-Origin"] == webapp.origin
        code, stdout, _ = finish(proc)
        ended = time.monotonic() - answered
        assert code == 1
        assert without_release_check(stdout) == "You have canceled authorization!\n"
        assert 1.5 <= ended < 10, ended
        assert "token" not in settings(signin)
    finally:
        stop(proc)


def test_cancel_through_the_sign_in_page(signin, webapp):
    webapp.mode = "cancel"
    r = signin.run("login", env={"BROWSER": HANDOFF_BROWSER}, timeout=30)
    assert r.returncode == 1
    assert without_release_check(out(r)) == "You have canceled authorization!\n"
    assert webapp.wait_report()["status"] == 200


@pytest.fixture
def recording_browser(tmp_path):
    """A BROWSER that only notes the addresses it is asked to open."""
    log = tmp_path / "opened.txt"
    script = tmp_path / "browser.sh"
    script.write_text(f'#!/bin/sh\necho "$1" >> "{log}"\n')
    script.chmod(0o755)
    return str(script), log


def test_whoami_signed_in(signin, identity):
    signin.write_settings(f"token: {identity.bearer(sub='user-5')}\nuserid: user-5\n")
    r = signin.run("whoami")
    assert (r.returncode, out(r)) == (0, "You're identified as user-5.\n")


@pytest.mark.parametrize("answer", ["yes\n", "n\n", "no\n", "Yes\n"])
def test_whoami_nobody_signed_in_declined(signin, recording_browser, answer):
    browser, opened = recording_browser
    r = signin.run("whoami", input=answer, env={"BROWSER": browser})
    assert (r.returncode, out(r)) == (1, "Nobody's signed in. Do you want to? [Yn] ")
    time.sleep(0.2)
    assert not opened.exists()


@pytest.mark.parametrize("answer", ["\n", "y\n", " Y \n"])
def test_whoami_nobody_signed_in_accepts_and_waits(signin, identity, webapp, answer):
    webapp.authorization = identity.bearer(sub="user-9")
    r = signin.run("whoami", input=answer, env={"BROWSER": HANDOFF_BROWSER}, timeout=60)
    assert r.returncode == 0, err(r)
    assert out(r) == ("Nobody's signed in. Do you want to? [Yn] Logged in successfully\n"
                      "You're identified as user-9.\n")


def test_whoami_expired_declined(signin, identity, recording_browser):
    browser, opened = recording_browser
    signin.write_settings(f"token: {identity.bearer(exp=-1)}\nuserid: old\n")
    r = signin.run("whoami", input="yes\n", env={"BROWSER": browser})
    assert (r.returncode, out(r)) == (1, "Your token expired. Do you want to refresh it? [Yn] ")
    assert not opened.exists()


def test_whoami_expired_accepted_waits_for_the_new_token(signin, identity, webapp):
    signin.write_settings(f'port: "{signin.port}"\ntoken: {identity.bearer(exp=-1)}\nuserid: old\n')
    webapp.authorization = identity.bearer(sub="renewed")
    r = signin.run("whoami", input="\n", env={"BROWSER": HANDOFF_BROWSER}, timeout=60)
    assert r.returncode == 0, err(r)
    assert out(r) == ("Your token expired. Do you want to refresh it? [Yn] Logged in successfully\n"
                      "You're identified as renewed.\n")
    assert settings(signin)["userid"] == "renewed"


def test_whoami_unusable_key_set_is_no_expired_token(signin, identity, recording_browser):
    browser, opened = recording_browser
    signin.write_settings(f"token: {identity.bearer()}\nuserid: u\n")
    identity.body = b"<html>not a key set</html>"
    r = signin.run("whoami", input="y\n", env={"BROWSER": browser})
    assert (r.returncode, out(r)) == (1, "")
    assert err(r).startswith("☓ Can't reach the identity service to check your sign-in: ")
    assert not opened.exists()


def test_logout(kestro):
    kestro.write_settings("token: Bearer abc.def.ghi\nuserid: user-1\ntelemetry: false\nport: \"9999\"\n")
    r = kestro.run("logout")
    assert (r.returncode, out(r)) == (0, "✓ Logged out successfully.\n")
    s = settings(kestro)
    assert s == {"token": "", "userid": "", "telemetry": False, "port": "9999"}


def test_logout_when_logged_out_leaves_the_file_alone(kestro):
    text = "userid: \"\"\ntelemetry: false\n# a comment the store would not write\n"
    kestro.write_settings(text)
    before = kestro.settings_file.stat().st_mtime_ns
    r = kestro.run("logout")
    assert (r.returncode, out(r)) == (0, "✓ You are currently logged out.\n")
    assert kestro.settings_file.read_text() == text
    assert kestro.settings_file.stat().st_mtime_ns == before


@pytest.mark.parametrize("args,stored", [((), "8989"), (("--port", "9090"), "9090"), (("-p", "abc"), "abc"),
                                         (("-p", ":7000"), ":7000"), (("-p=1234",), "1234"), (("-p1234",), "1234"),
                                         (("--port=1234",), "1234")])
def test_update_port(kestro, args, stored):
    kestro.write_settings("token: Bearer x\ntelemetry: false\n")
    r = kestro.run("update-port", *args)
    assert (r.returncode, out(r)) == (0, f"Port updated! Now your port is {stored}.\n")
    assert settings(kestro) == {"token": "Bearer x", "telemetry": False, "port": stored}


def test_update_port_takes_effect_on_the_next_login(kestro, identity, webapp):
    port = free_port()
    assert kestro.run("update-port", "-p", str(port)).returncode == 0
    webapp.authorization = identity.bearer(sub="p-user")
    r = kestro.run("login", env={"BROWSER": HANDOFF_BROWSER}, timeout=60)
    assert (r.returncode, without_release_check(out(r))) == (0, "Logged in successfully\n")
    assert webapp.sign_in_requests()[0].path == f"/cli-sign-in?port={port}"


def test_commands_in_help(kestro):
    r = kestro.run("--help")
    text = out(r)
    assert "login" in text and "Connect kestro to a Velakestro account" in text
    assert "Disconnect kestro from the connected Velakestro account" in text
    assert "Display signed in user" in text
    assert "update-port" not in text
    r = kestro.run("update-port", "--help")
    assert "Token exchange url port" in out(r) and "Port for login" in out(r)


# --- a real browser ---------------------------------------------------------

def chromium_wrapper(tmp_path, url_override=None):
    """A BROWSER script starting headless Chromium with a fresh profile and
    nothing that reaches beyond the machine; its PID goes to a file."""
    profile = tmp_path / "chromium-profile"
    pidfile = tmp_path / "chromium.pid"
    script = tmp_path / "chromium.sh"
    target = f'"{url_override}"' if url_override else '"$1"'
    script.write_text(
        "#!/bin/sh\n"
        f"{CHROMIUM} --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync "
        f"--user-data-dir={profile} {target} >/dev/null 2>&1 &\n"
        f"echo $! > {pidfile}\n")
    script.chmod(0o755)
    return str(script), pidfile


def kill_chromium(pidfile):
    deadline = time.monotonic() + 5
    while not pidfile.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    if not pidfile.exists():
        return
    pid = int(pidfile.read_text().strip())
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


needs_chromium = pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="Chromium is not installed")


@needs_chromium
def test_login_with_headless_chromium(signin, identity, webapp, tmp_path):
    bearer = identity.bearer(sub="chromium-user")
    webapp.authorization = bearer
    browser, pidfile = chromium_wrapper(tmp_path)
    try:
        r = signin.run("login", env={"BROWSER": browser}, timeout=90)
        assert r.returncode == 0, err(r)
        assert without_release_check(out(r)) == "Logged in successfully\n"
        s = settings(signin)
        assert s["token"] == bearer and s["userid"] == "chromium-user"
        assert webapp.wait_report() == {"status": 200, "body": '"OK"\n'}
    finally:
        kill_chromium(pidfile)


@needs_chromium
def test_foreign_page_in_chromium_is_refused(signin, identity, webapp, tmp_path):
    """A page of another origin that knows the route and holds a valid token
    cannot hand it over: the preflight is refused, nothing is stored."""
    from fakes.webapp import FakeWebApp

    with FakeWebApp(HANDOFF_ROUTE_ID) as foreign:
        foreign.authorization = identity.bearer(sub="attacker")
        proc = start(signin, "login")  # BROWSER does nothing
        browser, pidfile = chromium_wrapper(tmp_path, f"{foreign.sign_in_url}?port={signin.port}")
        try:
            call(signin.port, "/", "GET")  # the callback server listens
            subprocess.run([browser], check=True)
            report = foreign.wait_report(timeout=60)
            assert report["status"] == 0 and "Failed to fetch" in report["error"]
            assert "token" not in settings(signin)
            assert proc.poll() is None
        finally:
            kill_chromium(pidfile)
            stop(proc)
