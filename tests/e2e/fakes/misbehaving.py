"""A raw-socket server that misbehaves, for every request it gets, in one of
these ways:

- "reset":   reads the request, then resets the connection (SO_LINGER 0, close);
- "stall":   sends the headers and half of the announced body, then says nothing
             more until the fake stops;
- "silent":  reads the request and never answers;
- "garbage": answers bytes that are no HTTP at all, then closes;
- "huge":    a 200 answer whose body of `size` bytes (with Content-Length)
             streams until the client stops reading;
- "endless": a chunked 200 answer whose body never ends.
- "long-header": a 200 answer with one header line of 150 KB;
- "many-headers": a 200 answer with 400 header lines of 1 KB each.

    with Misbehaving("huge", size=200 << 20) as srv:
        env["KESTRO_BACKEND_API_URL"] = srv.url
        ...
        srv.sent        # body bytes written before the client gave up
        srv.requests    # the request lines seen

No HTTP library is involved on the server side, so the fake can break the
protocol where a real server would not.
"""

import socket
import struct
import threading

MODES = ("reset", "stall", "silent", "garbage", "huge", "endless", "long-header", "many-headers")
GARBAGE = b"\x00\x17\xfe SSH-2.0-not-http\r\n\x7f\x80garbage\r\n\r\n" * 4
CHUNK = b"[" + b'{"name":"x","version":"1.0.0"},' * 2000  # about 64 KiB


class Misbehaving:
    def __init__(self, mode, size=200 << 20, host="127.0.0.1"):
        if mode not in MODES:
            raise ValueError(mode)
        self.mode = mode
        self.size = size
        self.requests = []
        self.sent = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._conns = []
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, 0))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self.url = f"http://{host}:{self.port}"
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)

    # -- life cycle -----------------------------------------------------------
    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        try:  # wakes the accept at once instead of at its next time-out
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join(5)
        self._sock.close()
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.close()
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- serving --------------------------------------------------------------
    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _read_request(self, conn):
        conn.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip() or 0)
        while len(rest) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            rest += chunk
        with self._lock:
            self.requests.append(head.split(b"\r\n", 1)[0].decode("latin-1"))
        return head

    def _count(self, n):
        with self._lock:
            self.sent += n

    def _serve(self, conn):
        try:
            if self._read_request(conn) is None:
                return
            getattr(self, "_" + self.mode.replace("-", "_"))(conn)
        except OSError:
            pass  # the client went away: that is what these modes provoke
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _reset(self, conn):
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def _stall(self, conn):
        body = b'{"keys": [' + b" " * 990
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n" % (len(body) * 2))
        conn.sendall(body)
        self._count(len(body))
        self._stop.wait(120)

    def _silent(self, conn):
        self._stop.wait(120)

    def _garbage(self, conn):
        conn.sendall(GARBAGE)

    def _huge(self, conn):
        conn.settimeout(30)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n" % self.size)
        left = self.size
        while left > 0 and not self._stop.is_set():
            piece = CHUNK[: min(len(CHUNK), left)]
            conn.sendall(piece)
            left -= len(piece)
            self._count(len(piece))

    def _endless(self, conn):
        conn.settimeout(30)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        frame = b"%x\r\n%s\r\n" % (len(CHUNK), CHUNK)
        while not self._stop.is_set():
            conn.sendall(frame)
            self._count(len(CHUNK))

    def _long_header(self, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 150_000 + b"\r\nContent-Length: 2\r\n\r\n[]")

    def _many_headers(self, conn):
        lines = b"".join(b"X-Line-%d: %s\r\n" % (i, b"a" * 1000) for i in range(400))
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + lines + b"Content-Length: 2\r\n\r\n[]")
