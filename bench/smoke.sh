#!/usr/bin/env bash
# CI: runs the benchmarks once, small, only to see that every build still
# works in them, and prints the figures of that one small round. Nothing here
# is judged against a goal: on a busy machine such figures say nothing, and the
# verdicts belong to bench/run.sh, run by hand.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "bench/smoke.sh: $*" >&2
    exit 1
}

# The full report, with its verdicts and hyperfine's warnings, is shown only when the run fails.
BENCH_BUILD=$top/build-bench/smoke BENCH_LARGE_MIB=4 BENCH_ROUNDS=1 BENCH_RUNS=2 BENCH_WARMUP=0 BENCH_BATCH_FILES=40 BENCH_CLASH_PAIRS=100 BENCH_SALVAGE_FILES=40 \
    bash "$top/bench/run.sh" "$scratch/run" >"$scratch/summary.txt" 2>&1 ||
    { cat "$scratch/summary.txt"; fail "bench/run.sh failed"; }
for build in readme debian clang release; do
    cd "$scratch/run/$build"
    for picture in pic.lbm big.lbm floor.lbm; do
        [ "$(stat -c %s "$picture" 2>/dev/null)" = 72504 ] || fail "$build: $picture is not a 72,504-byte picture"
    done
    [ -s pic.dbl ] && [ -s big.dbl ] || fail "$build: a block list is missing"
    [ "$(stat -c %s floor.dbl)" = "$(stat -c %s pic.dbl)" ] || fail "$build: the floor's block list differs in size from quorbex's"
    for scratchFile in 'quorbex.$$$' 'floor.$$$'; do
        [ ! -e "$scratchFile" ] || fail "$build: $scratchFile was left behind"
    done
    for json in typical-1.json large-1.json; do
        [ "$(grep -c '"median"' "$json")" = 2 ] || fail "$build: $json does not time both commands"
    done
done
# Both sides of the batch row converted every file, and the batch left no working directory.
cd "$scratch/run/batch"
[ "$(find target -name '*.lbm' -size 72504c | wc -l)" = 40 ] || fail "quorbex-batch did not convert the 40 files"
[ "$(find each -name pic.lbm -size 72504c | wc -l)" = 40 ] || fail "xargs did not convert the 40 files"
[ -z "$(find target -name '.quorbex-batch-work.*')" ] || fail "quorbex-batch left its working directory"
[ "$(find target-png -name '*.png' | wc -l)" = 40 ] && [ -z "$(find target-png -name '*.lbm')" ] ||
    fail "quorbex-batch --format png did not make the PNGs, and only them, of the 40 captures"
[ "$(find target-ilbm -name '*.lbm' -size 72504c | wc -l)" = 40 ] || fail "quorbex-batch --format ilbm did not convert the 40 captures"
[ "$(find optipng -name '*.png' | wc -l)" = 40 ] || fail "optipng did not make the 40 PNGs to compare with"
[ -s target-look/index.html ] || fail "quorbex-batch --format png --index wrote no index page"
for row in "the PNGs" "optipng -o2 -force of them" "TARGET of --format png --index" "TARGET of --format ilbm"; do
    grep -q "^| $row | [1-9][0-9]* |$" "$scratch/summary.txt" || fail "the size row '$row' has no figure"
done
# One in ten of the salvage row's 40 captures is cut short: salvaged with --salvage, no picture without it.
[ "$(find target-salvage -name '*.salvaged.png' | wc -l)" = 4 ] && [ "$(find target-salvage -name '*.lbm' | wc -l)" = 36 ] ||
    fail "quorbex-batch --salvage did not salvage the 4 cut captures and convert the 36 others"
[ "$(find target-plain -name '*.lbm' | wc -l)" = 36 ] && [ -z "$(find target-plain -name '*.salvaged.*')" ] ||
    fail "quorbex-batch without --salvage did not convert the 36 whole captures, and only them"
[ "$(grep -c '^| README build | [0-9.]* |$' "$scratch/summary.txt")" = 3 ] || fail "the batch, the PNG or the salvage row has no figure"
[ "$(grep -c '^| [0-9]* pairs | [0-9.]* ms |$' "$scratch/summary.txt")" = 2 ] || fail "the clash row has no figures"
[ -z "$(find clash-* -name '*.lbm')" ] || fail "quorbex-batch converted a file that clashes"
# The table must hold a row for each build with a figure in every column.
fullRows=$(awk -F ' [|] ' '$2 ~ /^[0-9.]+$/ && $3 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+ KiB [|]$/' "$scratch/summary.txt" | wc -l)
[ "$fullRows" = 4 ] || fail "the table has $fullRows full rows, not one for each of the 4 builds"
echo "bench/smoke.sh: figures of one small round, not measurements (bench/run.sh measures):"
sed -n '/^| build |/,$p' "$scratch/summary.txt"
echo "bench/smoke.sh: every build runs in the benchmarks"
