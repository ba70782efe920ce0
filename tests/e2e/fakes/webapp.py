"""A fake of the web application's sign-in page for the command line.

GET /cli-sign-in?port=N serves a page whose script hands the sign-in over to
the program's callback server the way the real page does: `fetch` to
http://127.0.0.1:N/<route-id>/handoff/jwt with `Authorization: Bearer <token>`
(the header makes the browser send a CORS preflight first), or, in "cancel"
mode, to .../handoff/jwt/cancel. The script then reports what it saw to
POST /report, so a test knows the browser could read the answer.

    with FakeWebApp(route_id) as web:
        web.authorization = idp.bearer()   # what the page hands over
        web.mode = "handoff" | "cancel" | "idle"
        env["KESTRO_REDIRECT_URL_LOGIN"] = web.sign_in_url
        ...
        web.wait_report()                  # {"status": 200, "body": '"OK"\\n'}

GET /cli-sign-in/handoff.json?port=N gives the same instructions as JSON for
non-browser clients (see handoff_browser.py).
"""

import json
import threading
import time
from urllib.parse import parse_qs, urlsplit

from .server import FakeServer

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Sign in to kestro</title></head>
<body>
<p id="state">Signing you in…</p>
<script>
const plan = __PLAN__;
async function report(result) {
  await fetch("/report", {method: "POST", headers: {"Content-Type": "application/json"},
                          body: JSON.stringify(result)});
}
async function run() {
  if (plan.mode === "idle") return;
  try {
    const headers = plan.mode === "cancel" ? {} : {"Authorization": plan.authorization};
    const res = await fetch(plan.target, {method: plan.method, headers: headers});
    const body = await res.text();
    document.getElementById("state").textContent = res.ok ? "Done" : "Failed";
    await report({status: res.status, body: body});
  } catch (e) {
    await report({status: 0, error: String(e)});
  }
}
run();
</script>
</body></html>
"""


class FakeWebApp(FakeServer):
    def __init__(self, route_id, host="127.0.0.1", port=0):
        super().__init__(host, port)
        self.route_id = route_id
        self.mode = "handoff"
        self.method = "GET"
        self.authorization = ""
        # The host name the page uses for the callback server.
        self.callback_host = "127.0.0.1"
        self.reports = []
        self._report_event = threading.Event()

    @property
    def origin(self):
        return self.url

    @property
    def sign_in_url(self):
        return self.url + "/cli-sign-in"

    def plan(self, port):
        base = f"http://{self.callback_host}:{port}/{self.route_id}/handoff/jwt"
        return {
            "mode": self.mode,
            "method": self.method,
            "target": base + "/cancel" if self.mode == "cancel" else base,
            "authorization": self.authorization,
            "origin": self.origin,
        }

    def sign_in_requests(self):
        return [r for r in self.snapshot() if urlsplit(r.path).path == "/cli-sign-in"]

    def handle(self, req, handler):
        parts = urlsplit(req.path)
        query = parse_qs(parts.query)
        if parts.path in ("/cli-sign-in", "/cli-sign-in/handoff.json") and req.method == "GET":
            port = (query.get("port") or [""])[0]
            if not port.isdigit():
                return 400, {}, b"missing port"
            plan = self.plan(port)
            if parts.path.endswith(".json"):
                return 200, {}, plan
            page = PAGE.replace("__PLAN__", json.dumps(plan))
            return 200, {"Content-Type": "text/html; charset=utf-8"}, page
        if parts.path == "/report" and req.method == "POST":
            self.reports.append(json.loads(req.body or b"{}"))
            self._report_event.set()
            return 204, {}, b""
        if parts.path == "/favicon.ico":
            return 404, {}, b""
        return 404, {}, b"not found"

    def wait_report(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.reports:
                return self.reports[0]
            self._report_event.wait(0.05)
        return None
