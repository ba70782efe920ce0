"""Times a whole `kestro bprint prepare` against `unzip -q -o` of the answer it unpacks, and records
the peak memory of each, for two answers of the fake platform: a tree of 2,400 files (120 MB, 30 %
incompressible bytes) and one of 200,000 small `.tf` files in 800 folders.

    python3 bench/archive/prepare.py <kestro binary>

`prepare` sends a small Terraform folder, receives the answer over loopback, stores it in the temporary
folder and unpacks it into a fresh output folder; `unzip -q -o` unpacks the same archive, already on disk,
into a fresh folder of its own. The two commands take turns, RUNS times each (default 5), the output
folders removed (and the disk synced) before each run; medians.

Environment: RUNS; CPUS (for example "0,1": every timed command runs under `taskset -c CPUS`, the fake
platform stays unpinned); FILES and SIZE_MB (the first tree, default 2400 and 120); MANY_FILES (the
second tree, default 200000; 0 leaves it out); OVER=1 also times both commands unpacking over the
output of their previous run (every file replaced); WORK (scratch folder, default a new temporary one);
KEEP=1 keeps it.
"""

import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from signed_in import FakeIdentity, FakePlatform, signed_in  # noqa: E402


def answer_tree(root, files, size_mb):
    """Terraform-like text (60 %), random bytes (30 %) and logs (10 %) in 1,000 nested folders; no
    dot-folder, which `prepare` refuses to write."""
    rnd = random.Random(42)
    avg = size_mb * 1024 * 1024 // files
    words = [b"resource", b"variable", b"module", b"output", b"provider", b"locals", b"data", b"count",
             b"for_each", b"depends_on", b"aws_s3_bucket", b"tags", b"name", b"= \"x\"", b"{", b"}", b"\n"]
    text_pool = b" ".join(rnd.choice(words) for _ in range(400000))
    bin_pool = os.urandom(4 * 1024 * 1024)
    folders = [root / f"mod{a:02}" / f"part{b}" / f"leaf{c}" for a in range(20) for b in range(10) for c in range(5)]
    for d in folders:
        d.mkdir(parents=True, exist_ok=True)
    for i in range(files):
        size = max(1, int(rnd.expovariate(1.0 / avg)))
        kind = i % 10
        ext, pool = (".tf", text_pool) if kind < 6 else (".bin", bin_pool) if kind < 9 else (".log", text_pool)
        off = rnd.randrange(0, max(1, len(pool) - size))
        chunk = pool[off:off + size]
        while len(chunk) < size:
            chunk += pool[:size - len(chunk)]
        (folders[i % len(folders)] / f"f{i:06}{ext}").write_bytes(chunk)


def many_tree(root, files):
    """The many-entries tree of run.sh: small `.tf` files in 800 folders."""
    rnd = random.Random(7)
    folders = [root / f"m{a:02}" / f"p{b:02}" for a in range(40) for b in range(20)]
    for d in folders:
        d.mkdir(parents=True)
    for i in range(files):
        text = f'variable "v{i}" {{ default = "{rnd.randrange(10**6)}" }}\n' * rnd.randrange(1, 8)
        (folders[i % len(folders)] / f"variables_{i:06}.tf").write_text(text)


def peak(path):
    return max(int(line) for line in path.read_text().split() if line.strip().isdigit())


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    kestro = str(Path(sys.argv[1]).resolve())
    runs = int(os.environ.get("RUNS", "5"))
    cpus = os.environ.get("CPUS", "")
    pin = ["taskset", "-c", cpus] if cpus else []
    shapes = [("answer", int(os.environ.get("FILES", "2400")), int(os.environ.get("SIZE_MB", "120")))]
    if int(os.environ.get("MANY_FILES", "200000")) > 0:
        shapes.append(("many", int(os.environ.get("MANY_FILES", "200000")), 0))
    work = Path(os.environ.get("WORK") or tempfile.mkdtemp(prefix="kestro-prepare-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        src = work / "src"
        src.mkdir(exist_ok=True)
        (src / "main.tf").write_text('resource "null_resource" "x" {}\n')
        home = work / "home"
        home.mkdir(exist_ok=True)
        with FakePlatform() as platform, FakeIdentity() as idp:
            k = signed_in(str(home), kestro, platform, idp, "bench")
            env = dict(k.env)
            for shape, files, size_mb in shapes:
                tree, archive = work / shape, work / f"{shape}.zip"
                if not archive.exists():
                    print(f"== generating the {shape} tree: {files} files", flush=True)
                    shutil.rmtree(tree, ignore_errors=True)
                    tree.mkdir()
                    answer_tree(tree, files, size_mb) if shape == "answer" else many_tree(tree, files)
                    subprocess.run(["zip", "-r", "-q", "-6", str(archive), "."], cwd=tree, check=True)
                    shutil.rmtree(tree)
                    subprocess.run(["sync"], check=True)
                data = archive.read_bytes()
                platform.script("POST", "/rescue/tf/extract", 200, data, headers={"Content-Type": "application/zip"})
                print(f"== {shape}: an answer of {len(data):,} bytes, {files:,} files{', on CPUs ' + cpus if cpus else ''}",
                      flush=True)
                out_k, out_u = work / f"out-kestro-{shape}", work / f"out-unzip-{shape}"
                mem_k, mem_u = work / f"{shape}-kestro.mem", work / f"{shape}-unzip.mem"
                for m in (mem_k, mem_u):
                    m.unlink(missing_ok=True)
                T = ["/usr/bin/time", "-a", "-f", "%M", "-o"]
                kestro_cmd = pin + T + [str(mem_k), kestro, "bprint", "prepare", "-s", str(src), "-o", str(out_k)]
                unzip_cmd = pin + T + [str(mem_u), "unzip", "-q", "-o", str(archive), "-d", str(out_u)]
                rounds = [("fresh", True)] + ([("over", False)] if os.environ.get("OVER") == "1" else [])
                for label, fresh in rounds:
                    # The two commands take turns, so that a machine whose speed drifts slows both alike.
                    times = {"kestro": [], "unzip": []}
                    for r in range(runs + (0 if fresh else 1)):
                        for name, cmd, folder in (("kestro", kestro_cmd, out_k), ("unzip", unzip_cmd, out_u)):
                            if fresh:
                                shutil.rmtree(folder, ignore_errors=True)
                                subprocess.run(["sync"], check=True)
                            start = time.monotonic()
                            subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL)
                            took = time.monotonic() - start
                            if fresh or r > 0:  # over: the first run only makes the files to replace
                                times[name].append(took)
                    kt, ut = statistics.median(times["kestro"]), statistics.median(times["unzip"])
                    ratios = [k / u for k, u in zip(times["kestro"], times["unzip"])]
                    print(f"   {label:5}  kestro {kt:.3f} s  unzip {ut:.3f} s  ratio {kt / ut:.3f} "
                          f"(each round: {min(ratios):.3f} to {max(ratios):.3f}; medians of {len(ratios)})", flush=True)
                diff = subprocess.run(["diff", "-r", "-q", str(out_k), str(out_u)], capture_output=True)
                print("   unpacked trees are identical" if diff.returncode == 0 else
                      f"   unpacked trees DIFFER:\n{diff.stdout.decode()[:2000]}")
                print(f"   peak memory: kestro {peak(mem_k) / 1024:.1f} MiB, unzip {peak(mem_u) / 1024:.1f} MiB",
                      flush=True)
                left = list((home / "tmp").iterdir()) if (home / "tmp").exists() else []
                left += [p for p in home.iterdir() if p.name.endswith(".zip")]
                if left:
                    print(f"   left in the temporary folder: {left}")
                shutil.rmtree(out_k, ignore_errors=True)
                shutil.rmtree(out_u, ignore_errors=True)
    finally:
        if os.environ.get("KEEP") != "1":
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
