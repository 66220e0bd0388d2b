#!/usr/bin/env bash
# Times quorbex against the floor of its own file work (the sample) and
# against cat (a large file), side by side in one run, and prints the ratios,
# quorbex's peak resident memory, the machine and the commands.
#
#   bash bench/run.sh [SCRATCH_DIRECTORY]
#
# Without a directory a temporary one is used and removed afterwards. The
# environment can make the run smaller (bench/smoke.sh does):
#   BENCH_BUILD      build directory (build-bench)
#   BENCH_LARGE_MIB  pixel data of the large file in MiB (100)
#   BENCH_RUNS       timed runs per command (as many as hyperfine likes, at
#                    least 50 for the sample and 20 for the large file)
#   BENCH_WARMUP     untimed runs before them (20 and 3)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$top/build-bench}
largeMib=${BENCH_LARGE_MIB:-100}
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
hyperfine "${timing[@]}" --warmup "${BENCH_WARMUP:-20}" "${typicalRuns[@]}" --export-json typical.json \
    "$typicalQuorbex" "$typicalFloor"
hyperfine "${timing[@]}" --warmup "${BENCH_WARMUP:-3}" "${largeRuns[@]}" --export-json large.json \
    "$largeQuorbex" "$largeCat"

# GNU time writes its report behind quorbex's messages on standard error.
/usr/bin/time -v -o rss.txt ./quorbex /y large.dig big 2>/dev/null
peakKib=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' rss.txt)

# The medians in the order of the commands, in seconds.
medians() { sed -n 's/^[[:space:]]*"median": \([0-9.eE+-]*\),*$/\1/p' "$1"; }
read -r -d '' typicalQ typicalF < <(medians typical.json; printf '\0') || true
read -r -d '' largeQ largeC < <(medians large.json; printf '\0') || true
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
millis() { awk -v s="$1" 'BEGIN { printf "%.2f ms", s * 1000 }'; }
verdict() { awk -v a="$1" -v b="$2" -v g="$3" 'BEGIN { print (a / b <= g ? "met" : "missed") }'; }
floorRatio=$(ratio "$typicalQ" "$typicalF")
catRatio=$(ratio "$largeQ" "$largeC")
rssVerdict=$(awk -v k="$peakKib" 'BEGIN { print (k < 4096 ? "met" : "missed") }')

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
cat <<EOF

Machine:   ${cpu:-unknown CPU}, $(nproc) cores, $(uname -sr)
Compiler:  $("$compiler" --version | head -n 1), Release
Tools:     $(hyperfine --version), GNU time (/usr/bin/time -v)
Directory: $scratch

Typical conversion, sample.dig ($(stat -c %s sample.dig) bytes)
  $(millis "$typicalQ")  $typicalQuorbex
  $(millis "$typicalF")  $typicalFloor
  quorbex / floor = $floorRatio   (goal at most 1.20: $(verdict "$typicalQ" "$typicalF" 1.2))

Large file, large.dig ($(stat -c %s large.dig) bytes, $largeMib MiB of pixel data)
  $(millis "$largeQ")  $largeQuorbex
  $(millis "$largeC")  $largeCat > /dev/null
  quorbex / cat = $catRatio   (goal at most 2.00: $(verdict "$largeQ" "$largeC" 2))
  peak resident memory of quorbex = $peakKib KiB   (goal under 4096 KiB: $rssVerdict)
EOF
