"""A fake of Mixpanel's event-tracking interface.

mode "ok" accepts every event, "refuse" answers 400, "reject" answers 200
with {"status": 0}, "hang" never answers (the client's time-out must fire).
"""

import json
import threading

from .server import FakeServer


class FakeMixpanel(FakeServer):
    def __init__(self, mode="ok"):
        super().__init__()
        self.mode = mode
        self._release = threading.Event()

    def events(self):
        out = []
        for r in self.snapshot():
            if r.method == "POST" and r.path.startswith("/track"):
                out.extend(json.loads(r.body))
        return out

    def handle(self, req, handler):
        if self.mode == "hang":
            self._release.wait(60)
            return None
        if self.mode == "refuse":
            return 400, {}, {"error": "bad request", "status": 0}
        if self.mode == "reject":
            return 200, {}, {"error": "token rejected", "status": 0}
        return 200, {}, {"error": None, "status": 1}

    def stop(self):
        self._release.set()
        super().stop()
