#!/usr/bin/env bash
# CI: runs the benchmarks once, small, only to see that they still work.
# Nothing here is timed against a goal; bench/run.sh measures by hand.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

BENCH_BUILD=$top/build-bench/smoke BENCH_LARGE_MIB=4 BENCH_ROUNDS=1 BENCH_RUNS=2 BENCH_WARMUP=0 \
    bash "$top/bench/run.sh" "$scratch/run" | tee "$scratch/summary.txt"

fail() {
    echo "bench/smoke.sh: $*" >&2
    exit 1
}
cd "$scratch/run"
for picture in pic.lbm big.lbm floor.lbm; do
    [ "$(stat -c %s "$picture" 2>/dev/null)" = 72504 ] || fail "$picture is not a 72,504-byte picture"
done
[ -s pic.dbl ] && [ -s big.dbl ] || fail "a block list is missing"
[ "$(stat -c %s floor.dbl)" = "$(stat -c %s pic.dbl)" ] || fail "the floor's block list differs in size from quorbex's"
for scratchFile in 'quorbex.$$$' 'floor.$$$'; do
    [ ! -e "$scratchFile" ] || fail "$scratchFile was left behind"
done
for json in typical-1.json large-1.json; do
    [ "$(grep -c '"median"' "$json")" = 2 ] || fail "$json does not time both commands"
done
# Each measured figure must have come out as a number.
for label in 'quorbex / floor = ' 'quorbex / cat = ' 'peak resident memory of quorbex = '; do
    grep -q "$label[0-9]" "$scratch/summary.txt" || fail "the summary has no figure for '$label'"
done
echo "bench/smoke.sh: the benchmarks run"
