"""Wall time of `kestro bprint publish` of a typical blueprint (60 files, about
400 KB of Terraform text and a few binary files) against the fake platform of
the end-to-end tests, split into its parts:

- start-up: `kestro version` in the same settings (the program's fixed cost);
- archive: the bench driver's `archive` of the same project, as publish makes it, timed inside the
  driver (its own process start is left out: publish's is the start-up line);
- round trip: the same upload posted by this script to the same fake (what the
  server and the loopback cost, which the program cannot change);
- the rest: what remains of the whole (reading the manifest, the token check with its
  own round trip for the identity service's key set, building the request, the clean-up);
  the key set's round trip alone (the same GET by this script) is printed below the table.

Medians over RUNS rounds (default 60), each timing every part once, in milliseconds.

    python3 bench/publish/typical.py <kestro binary> <kestro_archive_bench binary>
"""

import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from signed_in import FakeIdentity, FakePlatform, signed_in  # noqa: E402

RUNS = int(os.environ.get("RUNS", "60"))


def hcl(rnd, size):
    """Terraform-like text: blocks with names, attributes, strings and numbers that vary as they do
    in real modules (a text of a dozen repeated words deflates far slower than real code does)."""
    kinds = ["aws_s3_bucket", "aws_iam_role", "aws_security_group", "aws_instance", "aws_lambda_function",
             "aws_route53_record", "aws_cloudwatch_log_group", "aws_kms_key"]
    attrs = ["name", "description", "bucket", "role", "runtime", "handler", "cidr_block", "ttl", "type",
             "retention_in_days", "instance_type", "ami", "policy", "deletion_window_in_days"]
    out = []
    while sum(map(len, out)) < size:
        name = "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rnd.randint(4, 14)))
        lines = [f'resource "{rnd.choice(kinds)}" "{name}" {{']
        for _ in range(rnd.randint(3, 9)):
            a = rnd.choice(attrs)
            v = rnd.choice([f'"{name}-{rnd.randint(1, 999)}"', str(rnd.randint(1, 86400)),
                            f'"10.{rnd.randint(0, 255)}.{rnd.randint(0, 255)}.0/24"', f"var.{a}",
                            f'"${{local.prefix}}-{a}"'])
            lines.append(f"  {a:<24} = {v}")
        lines.append("  tags = {")
        lines.append(f'    Team = "{rnd.choice(["platform", "data", "web", "ops"])}"')
        lines.append(f'    Env  = "{rnd.choice(["dev", "stage", "prod"])}"')
        lines.append("  }")
        lines.append("}\n")
        out.append("\n".join(lines) + "\n")
    return "".join(out)[:size]


def make_project(root):
    rnd = random.Random(7)
    (root / "src" / "terraform").mkdir(parents=True)
    (root / "kestro.json").write_text(
        '{"name":"typical","version":"1.0.0","native":{"type":"terraform","path":"src/terraform"}}')
    total = 0
    for i in range(59):
        folder = root / "src" / "terraform" / f"module{i % 6}"
        folder.mkdir(exist_ok=True)
        if i % 10 == 9:
            data = rnd.randbytes(4000)
            (folder / f"icon{i}.png").write_bytes(data)
        else:
            text = hcl(rnd, rnd.randint(2000, 11000))
            (folder / f"main{i}.tf").write_text(text)
            data = text.encode()
        total += len(data)
    return total


def timed_ms(fn):
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) * 1000


def main():
    binary, bench = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as home, FakePlatform() as platform, FakeIdentity() as idp:
        project = Path(home) / "typical"
        size = make_project(project)
        k = signed_in(home, binary, platform, idp, "typical")

        def run(args, cwd=project):
            r = subprocess.run(args, cwd=cwd, env=k.env, capture_output=True, timeout=60)
            if r.returncode != 0:
                sys.exit(f"{args} failed ({r.returncode}):\n{r.stdout.decode()}{r.stderr.decode()}")

        run([binary, "bprint", "publish"])  # warm the page cache and the fake
        rec = platform.last("POST", "/package")
        headers = {h: v for h, v in rec.headers.items() if h.lower() in ("content-type", "authorization")}
        out = Path(home) / "a.zip"

        def archive_once():
            # The archive call's own time, measured inside the driver: its process's start is not
            # publish's, which the start-up line already counts.
            r = subprocess.run([bench, "archive", str(project), str(out), ".kestroignore",
                                str(project / "kestro.json")], env={**k.env, "BENCH_REPORT_MS": "1"},
                               capture_output=True, timeout=60)
            if r.returncode != 0:
                sys.exit(f"archive failed ({r.returncode}):\n{r.stderr.decode()}")
            return float(r.stdout.decode().split()[-1])

        def post():
            req = urllib.request.Request(platform.url + "/api/v1/package", data=rec.body, method="POST",
                                         headers=headers)
            with urllib.request.urlopen(req, timeout=30) as res:
                res.read()

        def get_key_set():
            with urllib.request.urlopen(idp.jwks_url, timeout=30) as res:
                res.read()

        # One of each part per round, so that the machine's speed, which drifts from one second to
        # the next, weighs on every part alike.
        parts = {"whole": [], "startup": [], "driver": [], "archive": [], "trip": [], "key_set": []}
        for _ in range(RUNS):
            parts["whole"].append(timed_ms(lambda: run([binary, "bprint", "publish"])))
            parts["startup"].append(timed_ms(lambda: run([binary, "version"])))
            inside = []
            parts["driver"].append(timed_ms(lambda: inside.append(archive_once())))
            parts["archive"].append(inside[0])
            parts["trip"].append(timed_ms(post))
            parts["key_set"].append(timed_ms(get_key_set))
        whole, startup, driver, archive, trip, key_set = (statistics.median(parts[p]) for p in
                                                         ("whole", "startup", "driver", "archive", "trip",
                                                          "key_set"))
        files = sum(1 for p in project.rglob("*") if p.is_file())
        print(f"project: {files} files, {size} bytes; upload {len(rec.body)} bytes; medians of {RUNS} rounds")
        print("| part | median (ms) |")
        print("|---|---|")
        print(f"| whole `bprint publish` | {whole:.1f} |")
        print(f"| start-up (`kestro version`) | {startup:.1f} |")
        print(f"| archive (the call alone, timed inside the bench driver) | {archive:.1f} |")
        print(f"| upload round trip (same body, posted by Python) | {trip:.1f} |")
        print(f"| the rest | {whole - startup - archive - trip:.1f} |")
        print(f"\neverything but the round trip: {whole - trip:.1f} ms (target < 10)")
        print(f"of the rest, the token check's own round trip for the key set (the same GET by this script): "
              f"{key_set:.1f} ms")
        print(f"(the bench driver's whole process took {driver:.1f} ms)")


if __name__ == "__main__":
    main()
