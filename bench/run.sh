#!/usr/bin/env bash
# Times quorbex against the floor of its own file work (the sample) and
# against cat (a large file), side by side in one run, and prints the ratios,
# quorbex's peak resident memory, the machine and the commands.
#
#   bash bench/run.sh [SCRATCH_DIRECTORY]
#
# hyperfine times one command after the other, so a load that comes and goes
# on the machine can favour either one. The pairs are therefore timed in a
# few rounds, and each ratio is the median of its rounds' ratios.
#
# Without a directory a temporary one is used and removed afterwards. The
# environment can make the run smaller (bench/smoke.sh does):
#   BENCH_BUILD      build directory (build-bench)
#   BENCH_LARGE_MIB  pixel data of the large file in MiB (100)
#   BENCH_ROUNDS     rounds of both pairs (5)
#   BENCH_RUNS       timed runs per command and round (as many as hyperfine
#                    likes, at least 50 for the sample and 20 for the large file)
#   BENCH_WARMUP     untimed runs before them (20 and 3)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$top/build-bench}
largeMib=${BENCH_LARGE_MIB:-100}
rounds=${BENCH_ROUNDS:-5}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S "$top" -B "$build/quorbex" -DCMAKE_BUILD_TYPE=Release -DQUORBEX_TESTS=OFF >/dev/null
cmake --build "$build/quorbex" -j "$jobs" --target quorbex make_large sample >/dev/null
# The floor gets the compiler and build type that quorbex got.
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/quorbex/CMakeCache.txt")
cmake -S "$top/bench" -B "$build/floor" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
cmake --build "$build/floor" -j "$jobs" >/dev/null

if [ $# -ge 1 ]; then
    scratch=$1
    mkdir -p "$scratch"
else
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
fi
cp "$build/quorbex/app/quorbex" "$build/floor/floor" "$build/quorbex/sample.dig" "$scratch/"
cd "$scratch"
"$build/quorbex/tools/make_large" large.dig "$largeMib"

# One plain run first: it must work, and the floor writes a block list of its size.
./quorbex /y sample.dig pic 2>/dev/null
dblBytes=$(stat -c %s pic.dbl)

typicalQuorbex="./quorbex /y sample.dig pic"
typicalFloor="./floor sample.dig floor.lbm floor.dbl $dblBytes"
largeQuorbex="./quorbex /y large.dig big"
largeCat="cat large.dig"  # hyperfine sends standard output to /dev/null

# No shell between hyperfine and the commands: it would cost as much as a conversion.
timing=(--shell=none --output=null)
if [ -n "${BENCH_RUNS:-}" ]; then
    typicalRuns=(--runs "$BENCH_RUNS")
    largeRuns=(--runs "$BENCH_RUNS")
else
    typicalRuns=(--min-runs 50)
    largeRuns=(--min-runs 20)
fi
for round in $(seq 1 "$rounds"); do
    hyperfine "${timing[@]}" --warmup "${BENCH_WARMUP:-20}" "${typicalRuns[@]}" \
        --export-json "typical-$round.json" "$typicalQuorbex" "$typicalFloor"
    hyperfine "${timing[@]}" --warmup "${BENCH_WARMUP:-3}" "${largeRuns[@]}" \
        --export-json "large-$round.json" "$largeQuorbex" "$largeCat"
done

# GNU time writes its report behind quorbex's messages on standard error.
/usr/bin/time -v -o rss.txt ./quorbex /y large.dig big 2>/dev/null
peakKib=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' rss.txt)

# Per round one line: quorbex's median, the other command's median (seconds), their ratio.
pairs() {
    for round in $(seq 1 "$rounds"); do
        sed -n 's/^[[:space:]]*"median": \([0-9.eE+-]*\),*$/\1/p' "$1-$round.json" |
            awk '{ m[NR] = $1 } END { printf "%.9f %.9f %.6f\n", m[1], m[2], m[1] / m[2] }'
    done
}
middle() {  # the median of column $1 of standard input
    awk -v c="$1" '{ print $c }' | sort -g |
        awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
pairs typical >typical-rounds.txt
pairs large >large-rounds.txt
millis() { awk -v s="$1" 'BEGIN { printf "%7.2f ms", s * 1000 }'; }
twoPlaces() { awk -v r="$1" 'BEGIN { printf "%.2f", r }'; }
allRatios() { awk '{ printf "%s%.2f", (NR > 1 ? " " : ""), $3 }' "$1"; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g ? "met" : "missed") }'; }
floorRatio=$(middle 3 <typical-rounds.txt)
catRatio=$(middle 3 <large-rounds.txt)
rssVerdict=$(awk -v k="$peakKib" 'BEGIN { print (k < 4096 ? "met" : "missed") }')

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
cat <<EOF

Machine:   ${cpu:-unknown CPU}, $(nproc) cores, $(uname -sr)
Compiler:  $("$compiler" --version | head -n 1), Release
Tools:     $(hyperfine --version), GNU time (/usr/bin/time -v)
Directory: $scratch
Rounds:    $rounds; the figures are medians over them, each round's own ratio in brackets.

Typical conversion, sample.dig ($(stat -c %s sample.dig) bytes)
  $(millis "$(middle 1 <typical-rounds.txt)")  $typicalQuorbex
  $(millis "$(middle 2 <typical-rounds.txt)")  $typicalFloor
  quorbex / floor = $(twoPlaces "$floorRatio")   [$(allRatios typical-rounds.txt)]   goal at most 1.20: $(verdict "$floorRatio" 1.2)

Large file, large.dig ($(stat -c %s large.dig) bytes, $largeMib MiB of pixel data)
  $(millis "$(middle 1 <large-rounds.txt)")  $largeQuorbex
  $(millis "$(middle 2 <large-rounds.txt)")  $largeCat > /dev/null
  quorbex / cat = $(twoPlaces "$catRatio")   [$(allRatios large-rounds.txt)]   goal at most 2.00: $(verdict "$catRatio" 2)
  peak resident memory of quorbex = $peakKib KiB   goal under 4096 KiB: $rssVerdict
EOF
