#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/ (clang 14, -fsanitize=fuzzer,address,undefined), each for a set
# number of executions or a set time, and prints a table of executions and findings.
#
#   bench/fuzz/run.sh                      # every target, 10 million executions each, 2 at a time
#   RUNS=100000 bench/fuzz/run.sh token    # one target, a short run
#   MAX_TIME=600 RUNS=-1 bench/fuzz/run.sh # ten minutes each, however many executions that is
#
# Environment: RUNS (executions per target; -1 = no limit), MAX_TIME (seconds per target; 0 = no
# limit), MAX_LEN (largest input in bytes; larger ones are slower per execution), JOBS (targets run side by side), BUILD_DIR (default build-fuzz), OUT (default
# bench/results/fuzz: grown corpora, logs, crashing inputs under artifacts/<target>/).
# A crashing input belongs in fuzz/found/<target>/ once fixed: the unit tests replay that folder.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
RUNS="${RUNS:-10000000}"
MAX_TIME="${MAX_TIME:-0}"
MAX_LEN="${MAX_LEN:-8192}"
JOBS="${JOBS:-2}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-fuzz}"
OUT="${OUT:-$ROOT/bench/results/fuzz}"

# Quicker allocation checks: no fill of fresh blocks, no allocation stacks (a finding is
# replayed with full reports from its saved input), a smaller quarantine. Over twice the
# executions a second for the parsers that allocate much; every check still runs.
export ASAN_OPTIONS="${ASAN_OPTIONS:-max_malloc_fill_size=0:malloc_context_size=0:quarantine_size_mb=16}"
command -v clang++ >/dev/null || { echo "clang missing: bash scripts/bootstrap" >&2; exit 1; }
echo "== building the fuzz targets in $BUILD_DIR" >&2
# Two runs started together would configure and build the same tree at once: take turns.
mkdir -p "$BUILD_DIR"
exec 9>"$BUILD_DIR/.fuzz-build.lock"
flock 9
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_BUILD_FUZZ=ON \
  -DKESTRO_BUILD_TESTS=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$ROOT"/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
cmake --build "$BUILD_DIR" -j2 --target $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null
flock -u 9

# The extract target writes its sandbox into TMPDIR: memory is quicker than disk.
scratch_base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_base=/dev/shm

run_one() {
  local t=$1
  local corpus="$OUT/corpus/$t" artifacts="$OUT/artifacts/$t" log="$OUT/logs/$t.log"
  local scratch
  mkdir -p "$corpus" "$artifacts" "$OUT/logs"
  scratch=$(mktemp -d "$scratch_base/kestro-fuzz-$t-XXXXXX")
  local start=$SECONDS rc=0
  TMPDIR="$scratch" "$BUILD_DIR/fuzz_$t" -runs="$RUNS" -max_total_time="$MAX_TIME" -timeout=10 \
    -rss_limit_mb=4096 -max_len="$MAX_LEN" -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" "$ROOT/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  rm -rf "$scratch"
  local execs findings
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  findings=$(find "$artifacts" -type f | wc -l)
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$t" "${execs:-?}" "$((SECONDS - start))" "$MAX_LEN" "$findings" "$rc" \
    >"$OUT/logs/$t.row"
}
export -f run_one
export OUT RUNS MAX_TIME MAX_LEN BUILD_DIR ROOT scratch_base

echo "== running ${#targets[@]} targets, $JOBS at a time (RUNS=$RUNS, MAX_TIME=$MAX_TIME)" >&2
printf '%s\n' "${targets[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one {}'

echo "| target | executions | seconds | max input | findings | exit |"
echo "|---|---|---|---|---|---|"
status=0
for t in "${targets[@]}"; do
  IFS=$'\t' read -r name execs secs maxlen findings rc <"$OUT/logs/$t.row"
  printf '| %s | %s | %s | %s | %s | %s |\n' "$name" "$execs" "$secs" "$maxlen" "$findings" "$rc"
  [ "$findings" = 0 ] && [ "$rc" = 0 ] || status=1
done
exit $status
