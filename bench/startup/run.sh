#!/usr/bin/env bash
# Start-up benchmark: `kestro version` (telemetry and logging off) side by side
# with `gh --version` (a Go CLI of the same kind) and /bin/true. Wall time by
# hyperfine (median of many runs), peak memory by GNU time (max RSS).
# Needs the Release build: cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j2
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${KESTRO_BIN:-build/kestro}
[ -x "$bin" ] || { echo "build $bin first (Release)"; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine missing: bash scripts/bootstrap"; exit 1; }
command -v gh >/dev/null || { echo "gh missing: bash scripts/bootstrap"; exit 1; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home"
"$bin" version >/dev/null   # first run creates the settings file
out=${1:-bench/results}
mkdir -p "$out"

hyperfine -N --warmup 20 --runs 300 --export-json "$out/startup.json" \
  "$bin version" "gh --version" "/bin/true" >/dev/null

peak() {  # max RSS in KiB over 20 runs
  local max=0 kb
  local f
  f=$(mktemp)
  for _ in $(seq 20); do
    /usr/bin/time -o "$f" -f "%M" "$@" >/dev/null 2>&1
    kb=$(tail -1 "$f")
    [ "$kb" -gt "$max" ] && max=$kb
  done
  rm -f "$f"
  echo "$max"
}

/usr/bin/python3 - "$out/startup.json" "$(peak "$bin" version)" "$(peak gh --version)" "$(peak /bin/true)" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
peaks = sys.argv[2:5]
print("| command | median wall (ms) | mean (ms) | peak RSS (KiB) |")
print("|---|---|---|---|")
for r, p in zip(res, peaks):
    print(f"| `{r['command']}` | {r['median']*1000:.2f} | {r['mean']*1000:.2f} | {p} |")
k, g = res[0]["median"], res[1]["median"]
print(f"\nkestro/gh median wall time ratio: {k/g:.3f} (target ≤ 0.25); "
      f"peak memory ratio: {int(peaks[0])/int(peaks[1]):.3f} (target ≤ 0.5)")
PY
