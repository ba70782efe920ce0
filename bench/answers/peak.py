"""Peak memory of the platform commands that print a large JSON answer, against
the fake platform and identity service of the end-to-end tests, beside jq
reading the same answer.

    python3 bench/answers/peak.py <kestro binary> [<another kestro binary> ...]

For each program, command and log setting it prints the answer's size, the
run's peak resident set size (GNU time), the same run's peak with an empty
answer of the same shape, and both as multiples of the answer. SIZE_MB (15)
sets the answer's size, ROUNDS (3) how many runs of each the median is of.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from signed_in import FakeIdentity, FakePlatform, signed_in  # noqa: E402

MiB = 1 << 20
SIZE = int(float(os.environ.get("SIZE_MB", "15")) * MiB)
ROUNDS = int(os.environ.get("ROUNDS", "3"))


def records(make):
    items, size, i = [], 2, 0
    while size < SIZE:
        item = make(i)
        items.append(item)
        size += len(json.dumps(item)) + 2
        i += 1
    return items


def environment(i):
    return {"id": f"env-{i:08d}", "name": f"e{i}", "slug": f"s{i}", "is_default": False, "is_active": True,
            "created": "2024-01-01T00:00:00Z", "cloud_account": "c"}


def package(i):
    return {"name": f"@o/p{i}", "version": "1.0.0", "url": "u", "created": "c", "verified_at": "", "downloads": i}


def version(i):
    return {"version": f"1.{i}.0", "downloads": i, "created": "2024-01-01T00:00:00Z"}


CASES = [
    ("env ls", "GET", "/environments", lambda: records(environment), []),
    ("bprint search -q x", "POST", "/package/search",
     lambda: {"packages": records(package), "results": 1, "total": 1}, {"packages": [], "results": 0, "total": 0}),
    ("bprint view @o/p", "GET", "/package/versions",
     lambda: {"package_info": {"name": "@o/p"}, "versions": records(version)}, {"package_info": {"name": "@o/p"}}),
]


def peak(argv, env, cwd):
    with tempfile.NamedTemporaryFile("r") as mem:
        r = subprocess.run(["/usr/bin/time", "-o", mem.name, "-f", "%M", *argv], env=env, cwd=cwd,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
        if r.returncode != 0:
            sys.exit(f"{argv} failed ({r.returncode}): {r.stderr.decode()}")
        return int(mem.read().split()[-1])


def median_peak(argv, env, cwd):
    return statistics.median(peak(argv, env, cwd) for _ in range(ROUNDS))


def main():
    binaries = sys.argv[1:] or sys.exit(__doc__)
    print(f"{'program':<28} {'command':<20} {'log':<4} {'answer':>9} {'peak':>9} {'empty':>9} {'peak/answer':>11} "
          f"{'(peak-empty)/answer':>19}")
    for command, method, path, make, empty in CASES:
        answer = make()
        size = len(json.dumps(answer))
        with tempfile.TemporaryDirectory() as home, FakePlatform() as platform, FakeIdentity() as idp:
            k = signed_in(home, binaries[0], platform, idp, "bench")
            file = Path(home) / "answer.json"
            file.write_text(json.dumps(answer))
            rows = []
            for binary in binaries:
                for log in (False, True):
                    k.write_settings(f"token: {idp.bearer(sub='user-1')}\nuserid: user-1\n" + ("log: true\n" if log else ""))
                    (Path(home) / ".kestro" / "kestro-cli.log").unlink(missing_ok=True)
                    platform.script(method, path, 200, empty)
                    small = median_peak([binary, *command.split()], k.env, home)
                    platform.script(method, path, 200, answer)
                    large = median_peak([binary, *command.split()], k.env, home)
                    rows.append((binary, "on" if log else "off", large, small))
            jq = median_peak(["jq", "-c", ".", str(file)], k.env, home)
        for binary, log, large, small in rows:
            print(f"{binary[-28:]:<28} {command:<20} {log:<4} {size / MiB:>7.1f}Mi {large / 1024:>7.1f}Mi "
                  f"{small / 1024:>7.1f}Mi {large * 1024 / size:>10.2f}x {(large - small) * 1024 / size:>18.2f}x")
        print(f"{'jq -c .':<28} {'(same answer)':<20} {'':<4} {size / MiB:>7.1f}Mi {jq / 1024:>7.1f}Mi {'':>9} "
              f"{jq * 1024 / size:>10.2f}x")


if __name__ == "__main__":
    main()
