#!/usr/bin/python3
"""A stand-in for a web browser, for use as BROWSER: given the sign-in page's
address, it does what the page's script does in a browser — the CORS
preflight, then the hand-over (or the cancel) with the page's Origin — and
reports the answer back to the fake web application.

HANDOFF_DELAY (seconds, default 0) waits before the hand-over."""

import json
import os
import sys
import time
import urllib.error
import urllib.request
from urllib.parse import urlsplit


def request(method, url, headers, attempts=50):
    # The callback server may still be starting when the page is opened.
    for i in range(attempts):
        req = urllib.request.Request(url, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=10) as res:
                return res.status, res.read().decode(), dict(res.headers)
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(), dict(e.headers)
        except urllib.error.URLError:
            time.sleep(0.1)
    return 0, "", {}


def main():
    page = sys.argv[1]
    parts = urlsplit(page)
    base = f"{parts.scheme}://{parts.netloc}"
    with urllib.request.urlopen(page, timeout=10) as res:
        res.read()
    with urllib.request.urlopen(base + "/cli-sign-in/handoff.json?" + parts.query, timeout=10) as res:
        plan = json.loads(res.read())
    if plan["mode"] == "idle":
        return
    time.sleep(float(os.environ.get("HANDOFF_DELAY", "0")))
    origin = plan["origin"]
    pre_status, _, pre_headers = request("OPTIONS", plan["target"], {
        "Origin": origin,
        "Access-Control-Request-Method": plan["method"],
        "Access-Control-Request-Headers": "authorization",
        "Access-Control-Request-Private-Network": "true",
    })
    headers = {"Origin": origin}
    if plan["mode"] != "cancel":
        headers["Authorization"] = plan["authorization"]
    status, body, _ = request(plan["method"], plan["target"], headers)
    report = {"status": status, "body": body, "preflight": pre_status,
              "allow_origin": pre_headers.get("Access-Control-Allow-Origin", "")}
    req = urllib.request.Request(base + "/report", data=json.dumps(report).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=10).read()


if __name__ == "__main__":
    main()
