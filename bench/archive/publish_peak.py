"""Peak memory of a whole `kestro bprint publish` of a project folder, against
the fake platform and identity service of the end-to-end tests. Prints the
maximum resident set size in KiB, then the wall time and the upload's size.

    python3 bench/archive/publish_peak.py <kestro binary> <project folder>
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from signed_in import FakeIdentity, FakePlatform, signed_in  # noqa: E402


def main():
    binary, project = sys.argv[1], Path(sys.argv[2]).resolve()
    with tempfile.TemporaryDirectory() as home, FakePlatform() as platform, FakeIdentity() as idp:
        k = signed_in(home, binary, platform, idp, "bench")
        mem = Path(home) / "mem"
        start = time.monotonic()
        r = subprocess.run(["/usr/bin/time", "-o", str(mem), "-f", "%M", binary, "bprint", "publish"],
                           cwd=project, env=k.env, capture_output=True, timeout=3600)
        wall = time.monotonic() - start
        if r.returncode != 0:
            sys.exit(f"publish failed ({r.returncode}):\n{r.stdout.decode()}{r.stderr.decode()}")
        rec = platform.last("POST", "/package")
        print(mem.read_text().split()[-1])
        print(f"{wall:.1f}")
        print(len(rec.body))


if __name__ == "__main__":
    main()
