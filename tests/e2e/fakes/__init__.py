"""Local stand-ins for the outside parties kestro talks to.

Each fake is an HTTP server on 127.0.0.1 with an ephemeral port, started by a
test (or by the local platform emulator) and stopped afterwards. They record
what they receive so tests can check the wire.
"""
