#!/usr/bin/env bash
# Times the archive step against zip -r -q -6 on three shapes of project, side by side in one
# hyperfine run per shape, and prints each ratio:
#
#   tree  2,400 files in 1,223 folders, about 120 MB (60 % text, 30 % random bytes, 10 % logs)
#   huge  one file of 2 GiB, about half of it random (stretches of 1 to 16 MiB of each kind)
#   many  200,000 small .tf files in 800 folders
#
# For the huge file it also prints the deflate floor: the CPU time zlib's level 6 takes for its
# compressible part (bench/archive/floor.py), divided by the processors the run may use.
#
#   bench/archive/shapes.sh                          # all three, 3 runs each
#   SHAPES="huge many" RUNS=5 taskset -c 0,1 bench/archive/shapes.sh
#
# Environment: SHAPES, RUNS, BENCH (a built kestro_archive_bench; built into build-bench
# otherwise), BEFORE (another driver timed beside it, e.g. one built from an older tree), WORK
# (scratch folder, kept: the trees take a while to make; a fresh one under TMPDIR by default), OUT
# (where the archives go; /dev/shm by default, so that the write-back of gigabytes of archives to
# the disk does not slow the runs after them).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
SHAPES="${SHAPES:-tree huge many}"
RUNS="${RUNS:-3}"
WORK="${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/kestro-shapes-XXXXXX")}"
mkdir -p "$WORK"
OUT="${OUT:-$(mktemp -d /dev/shm/kestro-shapes-XXXXXX)}"
trap 'rm -rf "$OUT"' EXIT

for tool in hyperfine zip unzip /usr/bin/python3 cmake; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
if [ -z "${BENCH:-}" ]; then
  cmake -S "$ROOT" -B "$ROOT/build-bench" -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_BENCH=ON \
    -DKESTRO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$ROOT/build-bench" --target kestro_archive_bench -j2 >/dev/null
  BENCH="$ROOT/build-bench/kestro_archive_bench"
fi

cd "$WORK"
make_tree() {
  [ -d tree ] && return
  # The generator of run.sh, at 2,400 files and 120 MB.
  sed -n '/^python3 - "\$WORK\/project"/,/^PY$/p' "$ROOT/bench/archive/run.sh" | sed '1d;$d' >gen_tree.py
  /usr/bin/python3 gen_tree.py tree 2400 120
}
make_huge() {
  [ -f huge/big.dat ] && return
  /usr/bin/python3 - <<'PY'
import os, random
rnd = random.Random(42)
words = [b"resource", b"variable", b"module", b"output", b"provider", b"locals", b"data", b"count",
         b"for_each", b"depends_on", b"aws_s3_bucket", b"tags", b"name", b"= \"x\"", b"{", b"}", b"\n"]
text_pool = b" ".join(rnd.choice(words) for _ in range(400000))
os.makedirs("huge", exist_ok=True)
with open("huge/kestro.json", "w") as f:
    f.write('{"name":"huge","version":"1.0.0","native":{"type":"terraform","path":"."}}')
total, n, text = 2 << 30, 0, True
with open("huge/big.dat", "wb") as f:
    while n < total:
        k = min(total - n, rnd.randrange(1, 17) << 20)
        if text:
            off = rnd.randrange(0, len(text_pool) - (1 << 20))
            out = bytearray()
            while len(out) < k:
                out += text_pool[off:off + min(k - len(out), 1 << 20)]
            f.write(out)
        else:
            f.write(os.urandom(k))
        n += k
        text = not text
PY
}
make_many() {
  [ -d many ] && return
  sed -n '/python3 - "\$WORK\/many"/,/^PY$/p' "$ROOT/bench/archive/run.sh" | sed '1d;$d' >gen_many.py
  /usr/bin/python3 gen_many.py many 200000
}

CPUS=$(nproc)
echo "== $CPUS processors; load $(cut -d' ' -f1-3 /proc/loadavg)"
for shape in $SHAPES; do
  "make_$shape"
  sync
  cmds=(-n "kestro" "$BENCH archive $shape $OUT/kestro.zip .kestroignore $shape/kestro.json")
  if [ -n "${BEFORE:-}" ]; then
    cmds+=(-n "before" "$BEFORE archive $shape $OUT/before.zip .kestroignore $shape/kestro.json")
  fi
  cmds+=(-n "zip -r -q -6" "zip -r -q -6 $OUT/zip.zip $shape")
  echo "== $shape"
  hyperfine --runs "$RUNS" --export-json "$shape.json" --prepare "rm -f $OUT/kestro.zip $OUT/before.zip $OUT/zip.zip" \
    "${cmds[@]}"
  # The archive once more, read back by both readers.
  rm -f "$OUT"/*.zip && "$BENCH" archive "$shape" "$OUT/kestro.zip" .kestroignore "$shape/kestro.json"
  unzip -tq "$OUT/kestro.zip" | sed 's/^/   /'
  /usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; print(f"   zipfile: {len(z.infolist())} entries read back")' "$OUT/kestro.zip"
  rm -f "$OUT"/*.zip
  /usr/bin/python3 - "$shape.json" "$CPUS" "$shape" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
zip_ = res["zip -r -q -6"]["median"]
for name in ("kestro", "before"):
    if name in res:
        m = res[name]["median"]
        print(f"   {name}: median {m:.3f} s, zip {zip_:.3f} s: {m / zip_:.3f}x zip")
PY
  if [ "$shape" = huge ]; then
    /usr/bin/python3 "$ROOT/bench/archive/floor.py" huge/big.dat "$CPUS" "$(/usr/bin/python3 -c "import json; print(json.load(open('huge.json'))['results'][0]['median'])")"
  fi
done
