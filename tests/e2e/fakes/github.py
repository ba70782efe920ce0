"""A fake of the GitHub releases interface and of its download host.

Releases are added with `add_release(tag, assets)`; an asset is given as
bytes (served whole) or as an `Asset` with a download behaviour:

- "ok": 200 with the bytes;
- "fail": the download answers 500;
- "cut": 200 with a Content-Length twice the size, half the bytes, then the
  connection is closed;
- "cut-unsized": 200 without Content-Length, half the bytes, then the
  connection is closed (nothing tells the client the body is short);
- "stall": like "cut", but the connection stays open until the fake stops
  (or `release_stalled()` is called);
- "hold": 200 with the right Content-Length and the first half of the
  bytes, the rest once `release_stalled()` is called (a download that is
  under way for as long as a test needs);
- "drip": 200 with the right Content-Length, then one byte every 0.4 s
  (2.5 bytes a second, more than a stall rule of 1 byte a second notices).

A tag in `hang_tags` makes its by-tag route answer nothing until the fake
stops or `release_stalled()` is called.

`checksums=` adds a "checksums.txt" asset in sha256sum format: True lists the
right digests, "wrong" a wrong digest for every asset, "missing" lists only
an unrelated name. As on GitHub, asking the API for an asset's raw content
(Accept: application/octet-stream) answers 302 with the download address,
here on the same fake under /download/ (or under `download_base` when a
test sets it, for a download host of its own). An asset's `size` is what the
release lists for it (its length unless given; None leaves it out). Every
request is recorded, so tests can see which ones carried the Authorization
header.
"""

import hashlib
import re
import threading

from .server import FakeServer


_LENGTH = object()


class Asset:
    def __init__(self, content, mode="ok", size=_LENGTH):
        self.content = content
        self.mode = mode
        self.size = len(content) if size is _LENGTH else size


class FakeGitHub(FakeServer):
    def __init__(self, owner="velakestro-dev", repo="kestro-cli"):
        super().__init__()
        self.owner = owner
        self.repo = repo
        self.releases = []  # newest first, as GitHub lists them
        self.assets = {}  # id -> (name, Asset)
        self.list_status = 200
        self.tag_status = {}  # tag -> status answered by the by-tag route
        self.asset_api_status = None  # status answered instead of the redirect
        self.hang_tags = set()  # tags whose by-tag route never answers
        self._next_id = 1000
        self.download_base = None  # where asset downloads are redirected; this fake when None
        self._stall = threading.Event()

    # -- set-up -------------------------------------------------------------
    def add_release(self, tag, assets=None, checksums=None, prerelease=False):
        assets = dict(assets or {})
        if checksums:
            lines = []
            for name, a in assets.items():
                data = a.content if isinstance(a, Asset) else a
                digest = hashlib.sha256(data).hexdigest()
                if checksums == "wrong":
                    digest = hashlib.sha256(data + b"tampered").hexdigest()
                elif checksums == "missing":
                    name = name + ".other"
                lines.append(f"{digest}  {name}\n")
            assets["checksums.txt"] = "".join(lines).encode()
        rel = {"id": len(self.releases) + 1, "tag_name": tag, "name": tag, "draft": False,
               "prerelease": prerelease, "assets": []}
        for name, a in assets.items():
            if not isinstance(a, Asset):
                a = Asset(a)
            aid = self._next_id
            self._next_id += 1
            self.assets[aid] = (name, a)
            record = {
                "id": aid,
                "name": name,
                "size": a.size,
                "content_type": "application/octet-stream",
                "url": f"{self.url}{self._repo()}/releases/assets/{aid}",
                "browser_download_url": f"{self.url}/download/{aid}/{name}",
            }
            if a.size is None:
                del record["size"]
            rel["assets"].append(record)
        self.releases.append(rel)
        return rel

    def release_stalled(self):
        self._stall.set()

    def stop(self):
        self._stall.set()
        super().stop()

    # -- what the tests look at ---------------------------------------------
    def api_requests(self):
        return [r for r in self.snapshot() if r.path.startswith("/repos/")]

    def download_requests(self):
        return [r for r in self.snapshot() if r.path.startswith("/download/")]

    def list_requests(self):
        return [r for r in self.snapshot() if r.path == f"{self._repo()}/releases"]

    # -- serving ------------------------------------------------------------
    def _repo(self):
        return f"/repos/{self.owner}/{self.repo}"

    def handle(self, req, handler):
        path = req.path.split("?", 1)[0]
        repo = self._repo()
        if path == f"{repo}/releases":
            if self.list_status != 200:
                return self.list_status, {}, {"message": "Server Error"}
            return 200, {}, self.releases
        m = re.fullmatch(re.escape(repo) + r"/releases/tags/(.+)", path)
        if m:
            tag = m.group(1)
            if tag in self.hang_tags:
                self._stall.wait(60)
                handler.close_connection = True
                return None
            if tag in self.tag_status:
                return self.tag_status[tag], {}, {"message": "Not Found"}
            for rel in self.releases:
                if rel["tag_name"] == tag:
                    return 200, {}, rel
            return 404, {}, {"message": "Not Found"}
        m = re.fullmatch(re.escape(repo) + r"/releases/assets/(\d+)", path)
        if m:
            aid = int(m.group(1))
            if aid not in self.assets:
                return 404, {}, {"message": "Not Found"}
            if self.asset_api_status:
                return self.asset_api_status, {}, {"message": "Bad credentials"}
            name, _ = self.assets[aid]
            if req.headers.get("Accept") != "application/octet-stream":
                return 200, {}, {"id": aid, "name": name}
            return 302, {"Location": f"{self.download_base or self.url}/download/{aid}/{name}"}, b""
        m = re.fullmatch(r"/download/(\d+)/[^/]+", path)
        if m and int(m.group(1)) in self.assets:
            return self._download(self.assets[int(m.group(1))][1], handler)
        return 404, {}, {"message": "Not Found"}

    def _download(self, asset, handler):
        data = asset.content
        if asset.mode == "fail":
            return 500, {}, b"internal error"
        if asset.mode in ("hold", "drip"):
            handler.send_response(200)
            handler.send_header("Content-Type", "application/octet-stream")
            handler.send_header("Content-Length", str(len(data)))
            handler.end_headers()
            if asset.mode == "hold":
                handler.wfile.write(data[: len(data) // 2])
                handler.wfile.flush()
                self._stall.wait(60)
                handler.wfile.write(data[len(data) // 2:])
            else:
                for i in range(len(data)):
                    if self._stall.wait(0.4):
                        break
                    handler.wfile.write(data[i:i + 1])
                    handler.wfile.flush()
            handler.close_connection = True
            return None
        if asset.mode in ("cut", "cut-unsized", "stall"):
            half = data[: len(data) // 2]
            handler.send_response(200)
            handler.send_header("Content-Type", "application/octet-stream")
            if asset.mode == "cut-unsized":
                handler.send_header("Connection", "close")
            else:
                handler.send_header("Content-Length", str(len(data) * 2))
            handler.end_headers()
            handler.wfile.write(half)
            handler.wfile.flush()
            if asset.mode == "stall":
                self._stall.wait(30)
            handler.close_connection = True
            return None
        return 200, {"Content-Type": "application/octet-stream"}, data
