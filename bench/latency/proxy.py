"""A TCP proxy on 127.0.0.1 that puts a network's distance between a client
and a local server: every chunk of bytes reaches the other side `delay`
seconds after it was sent, in each direction, in order.

A connection to the proxy is accepted at once by the kernel, where over a
network the TCP handshake takes a round trip before the client can send:
the first bytes a client sends on a connection therefore leave the proxy no
earlier than one round trip after the accept, plus the one-way delay. What
a client does meanwhile (read its trust store, say) overlaps that round
trip, as it would overlap the handshake.

    with DelayProxy(("127.0.0.1", server_port), delay=0.05) as p:
        ... connect to p.port ...
        p.connections        # accepted so far
"""

import socket
import threading
import time
from collections import deque


class _Pipe:
    """One direction of one connection: reads chunks, writes each one
    `delay` after it arrived (or after `not_before`, for the first)."""

    def __init__(self, src, dst, delay, not_before=0.0):
        self.src, self.dst, self.delay = src, dst, delay
        self.not_before = not_before
        self.queue = deque()
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._write, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = self.src.recv(65536)
            except OSError:
                data = b""
            at = max(time.monotonic(), self.not_before) + self.delay
            with self.cv:
                self.queue.append((at, data))
                self.cv.notify()
            if not data:
                return

    def _write(self):
        while True:
            with self.cv:
                while not self.queue:
                    self.cv.wait()
                at, data = self.queue.popleft()
            wait = at - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                if not data:
                    self.dst.shutdown(socket.SHUT_WR)
                    return
                self.dst.sendall(data)
            except OSError:
                return


class DelayProxy:
    def __init__(self, upstream, delay):
        self.upstream = upstream
        self.delay = delay
        self.connections = 0
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self._stop = False
        self._thread = threading.Thread(target=self._accept, daemon=True)

    def _accept(self):
        while not self._stop:
            try:
                client, _ = self._sock.accept()
            except OSError:
                return
            accepted = time.monotonic()
            self.connections += 1
            server = socket.create_connection(self.upstream)
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            # The client's first bytes wait for the handshake's round trip.
            _Pipe(client, server, self.delay, not_before=accepted + 2 * self.delay)
            _Pipe(server, client, self.delay)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._sock.close()
