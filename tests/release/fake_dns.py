"""A name server for the release smoke test: answers A questions for the names it is
given, "no such name" for the others, and no address for AAAA questions. The static
program, which resolves names itself (c-ares, no NSS module), reaches it through the
empty root's /etc/resolv.conf.

The resolver always asks port 53, so the server listens there, on a loopback address of
its own (127.83.0.1 by default) that no name server of the machine uses; this needs root,
as the smoke test's empty roots do."""

import socket
import struct
import threading

A, AAAA, IN = 1, 28, 1


class FakeDNS:
    def __init__(self, names, host="127.83.0.1"):
        self.names = {n.lower().rstrip("."): ip for n, ip in names.items()}
        self.host = host
        self.questions = []  # (name, type) in arrival order
        self._lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 53))
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        # Wakes the thread from its receive: the socket reads as closed. Linux does so for an
        # unconnected socket too, but reports it as not connected.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join(timeout=10)
        self.sock.close()

    def asked(self, name):
        with self._lock:
            return [t for n, t in self.questions if n == name]

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            if not data:
                return
            answer = self._answer(data)
            if answer:
                self.sock.sendto(answer, peer)

    def _answer(self, data):
        if len(data) < 12:
            return None
        qid, flags, qdcount = struct.unpack("!HHH", data[:6])
        if qdcount != 1:
            return None
        labels, pos = [], 12
        while pos < len(data) and data[pos] != 0:
            n = data[pos]
            labels.append(data[pos + 1:pos + 1 + n].decode("ascii", "replace"))
            pos += 1 + n
        pos += 1
        if pos + 4 > len(data):
            return None
        qtype, qclass = struct.unpack("!HH", data[pos:pos + 4])
        question = data[12:pos + 4]
        name = ".".join(labels).lower()
        with self._lock:
            self.questions.append((name, qtype))
        rd = flags & 0x0100
        if name not in self.names:
            return struct.pack("!HHHHHH", qid, 0x8083 | rd, 1, 0, 0, 0) + question  # NXDOMAIN
        records = b""
        count = 0
        if qtype == A and qclass == IN:
            records = struct.pack("!HHHIH", 0xC00C, A, IN, 60, 4) + socket.inet_aton(self.names[name])
            count = 1
        return struct.pack("!HHHHHH", qid, 0x8080 | rd, 1, count, 0, 0) + question + records
