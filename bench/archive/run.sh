#!/usr/bin/env bash
# Times the project archiver against zip and unzip on a generated project
# tree, and reports the peak memory of each.
#
#   bench/archive/run.sh                 # ~500 MB, 20,000 files, 3 runs each
#   SIZE_MB=50 FILES=5000 RUNS=5 bench/archive/run.sh
#
# Environment: SIZE_MB (total bytes of the tree), FILES (number of files),
# RUNS (timed runs per command), BUILD_DIR (Release build with the bench
# driver), BENCH (an already built driver: skips the build), KESTRO (the
# program whose whole `publish` is measured; beside BENCH by default), WORK (scratch folder; a fresh temporary folder by default),
# KEEP=1 keeps the scratch folder, MANY_FILES the size of the many-entries tree (0: none).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
SIZE_MB="${SIZE_MB:-500}"
FILES="${FILES:-20000}"
RUNS="${RUNS:-3}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
WORK="${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/kestro-archive-bench-XXXXXX")}"

for tool in hyperfine zip unzip /usr/bin/time python3 cmake; do  # and 7zz when installed
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

cleanup() { [ "${KEEP:-0}" = 1 ] || rm -rf "$WORK"; }
trap cleanup EXIT

if [ -z "${BENCH:-}" ]; then
  echo "== building the bench driver (Release) in $BUILD_DIR"
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_BENCH=ON -DKESTRO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" --target kestro_archive_bench kestro -j2 >/dev/null
  BENCH="$BUILD_DIR/kestro_archive_bench"
  KESTRO="${KESTRO:-$BUILD_DIR/kestro}"
fi
KESTRO="${KESTRO:-$(dirname "$BENCH")/kestro}"

echo "== generating $FILES files, about $SIZE_MB MB, in $WORK/project"
python3 - "$WORK/project" "$FILES" "$SIZE_MB" <<'PY'
import os, random, sys
root, files, size_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(42)
avg = size_mb * 1024 * 1024 // files
words = [b"resource", b"variable", b"module", b"output", b"provider", b"locals", b"data", b"count",
         b"for_each", b"depends_on", b"aws_s3_bucket", b"tags", b"name", b"= \"x\"", b"{", b"}", b"\n"]
text_pool = b" ".join(rnd.choice(words) for _ in range(400000))
bin_pool = os.urandom(4 * 1024 * 1024)
os.makedirs(root)
with open(os.path.join(root, "kestro.json"), "w") as f:
    f.write('{"name":"bench","version":"1.0.0","native":{"type":"terraform","path":"."}}')
# Ignore files at several depths; what they leave out is a small share.
with open(os.path.join(root, ".kestroignore"), "w") as f:
    f.write("# build output\n*.log\n.terraform/\n")
folders = []
for a in range(20):
    for b in range(10):
        for c in range(5):
            d = os.path.join(root, f"mod{a:02}", f"part{b}", f"leaf{c}")
            folders.append(d)
for d in folders:
    os.makedirs(d, exist_ok=True)
for a in range(0, 20, 4):
    with open(os.path.join(root, f"mod{a:02}", ".kestroignore"), "w") as f:
        f.write("!keep.log\n/part9/\n")
for a in range(0, 20, 5):
    with open(os.path.join(root, f"mod{a:02}", "part1", "leaf1", ".kestroignore"), "w") as f:
        f.write("*.tmp\n")
os.makedirs(os.path.join(root, ".terraform", "providers"), exist_ok=True)
with open(os.path.join(root, ".terraform", "providers", "provider.bin"), "wb") as f:
    f.write(bin_pool[:1024 * 1024])
for i in range(files):
    d = folders[i % len(folders)]
    size = max(1, int(rnd.expovariate(1.0 / avg)))
    kind = i % 10
    if kind < 6:
        ext, pool = ".tf", text_pool
    elif kind < 9:
        ext, pool = ".bin", bin_pool
    else:
        ext, pool = (".log" if i % 20 == 9 else ".tmp"), text_pool
    off = rnd.randrange(0, max(1, len(pool) - size))
    chunk = pool[off:off + size]
    while len(chunk) < size:
        chunk += pool[:size - len(chunk)]
    with open(os.path.join(d, f"f{i:06}{ext}"), "wb") as f:
        f.write(chunk)
PY
# The tree's 545 MB go to the disk before anything is timed: a write-back still under way slows
# whatever runs first (the archive) by 20 % and more.
sync
du -sh "$WORK/project" | sed 's/^/   tree: /'
echo "   files: $(find "$WORK/project" -type f | wc -l), folders: $(find "$WORK/project" -type d | wc -l)"

cd "$WORK"
echo "== archive: kestro (Deflate 6, honours .kestroignore) vs zip -r -q -6"
# Each timed run also records its peak memory (maximum resident set size).
T="/usr/bin/time -a -f %M"
# 7-Zip's zip writer deflates on every core: the multi-threaded peer (Debian's 7zip, optional).
SEVEN=()
MEMS=(kestro-archive zip)
if command -v 7zz >/dev/null; then
  SEVEN=(--prepare "rm -f 7z.zip" -n "7zz a -tzip -mx=5 -mmt=on" "$T -o 7z.mem 7zz a -tzip -mx=5 -mmt=on -bd -bso0 7z.zip project")
  MEMS+=(7z)
fi
hyperfine --runs "$RUNS" --export-json archive.json \
  --prepare "rm -f kestro.zip" -n "kestro archive" "$T -o kestro-archive.mem $BENCH archive project kestro.zip .kestroignore project/kestro.json" \
  --prepare "rm -f zip.zip" -n "zip -r -q -6" "$T -o zip.mem zip -r -q -6 zip.zip project" \
  "${SEVEN[@]}"
ls -l kestro.zip zip.zip $([ ${#SEVEN[@]} -gt 0 ] && echo 7z.zip) | awk '{print "   " $5 " bytes  " $NF}'
unzip -tq kestro.zip

echo "== extract: kestro vs unzip -q -o (same archive)"
hyperfine --runs "$RUNS" --export-json extract.json \
  --prepare "rm -rf out-kestro" -n "kestro extract" "$T -o kestro-extract.mem $BENCH extract kestro.zip out-kestro" \
  --prepare "rm -rf out-unzip" -n "unzip -q -o" "$T -o unzip.mem unzip -q -o kestro.zip -d out-unzip"
diff -r out-kestro out-unzip >/dev/null && echo "   extracted trees are identical"

echo "== peak memory over the timed runs (maximum resident set size)"
for f in "${MEMS[@]}" kestro-extract unzip; do
  printf '   %-16s %s KiB\n' "$f" "$(sort -n "$f.mem" | tail -1)"
done

echo "== peak memory of a whole \`kestro bprint publish\` of the tree against the fake platform"
/usr/bin/python3 "$ROOT/bench/archive/publish_peak.py" "$KESTRO" project >publish.out
printf '   peak %s KiB, wall %s s, upload %s bytes\n' $(cat publish.out)

# Memory must not grow much with the number of entries: a tree of many small files (200,000 by
# default, MANY_FILES=0 leaves it out), archived once and published once.
MANY_FILES="${MANY_FILES:-200000}"
if [ "$MANY_FILES" -gt 0 ]; then
  echo "== peak memory with $MANY_FILES small files in 800 folders"
  python3 - "$WORK/many" "$MANY_FILES" <<'PY'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
os.makedirs(root)
with open(os.path.join(root, "kestro.json"), "w") as f:
    f.write('{"name":"many","version":"1.0.0","native":{"type":"terraform","path":"."}}')
folders = [os.path.join(root, f"m{a:02}", f"p{b:02}") for a in range(40) for b in range(20)]
for d in folders:
    os.makedirs(d)
for i in range(files):
    with open(os.path.join(folders[i % len(folders)], f"variables_{i:06}.tf"), "w") as f:
        f.write(f'variable "v{i}" {{ default = "{rnd.randrange(10**6)}" }}\n' * rnd.randrange(1, 8))
PY
  rm -f many.zip
  sync
  /usr/bin/time -o many-archive.mem -f %M "$BENCH" archive many many.zip .kestroignore many/kestro.json
  printf '   archive step: peak %s KiB, %s entries\n' "$(cat many-archive.mem)" \
    "$(python3 -c 'import sys,zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' many.zip)"
  /usr/bin/python3 "$ROOT/bench/archive/publish_peak.py" "$KESTRO" many >many-publish.out
  printf '   whole publish: peak %s KiB, wall %s s, upload %s bytes\n' $(cat many-publish.out)
fi

python3 - archive.json extract.json <<'PY'
import json, sys
print("== medians (s)")
for p in sys.argv[1:]:
    for r in json.load(open(p))["results"]:
        print(f"   {r['command']:<16} median {r['median']:.3f}  mean {r['mean']:.3f} ± {r['stddev'] or 0:.3f}")
PY
