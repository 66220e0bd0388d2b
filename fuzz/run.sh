#!/usr/bin/env bash
# Fuzzes quorbex on its digitizer input with AFL++, then replays everything
# the fuzzers kept through the sanitizer build (fuzz/check_outputs.sh).
#
#   fuzz/run.sh [SECONDS] [JOBS]        defaults: 600 seconds, 1 instance
#
# Instance 1 (main) runs an ASan+UBSan build, instance 2 a CmpLog pair, the
# rest plain builds with different power schedules. Each instance runs in a
# scratch directory of its own, because every run writes out.lbm, out.dbl and
# quorbex.$$$ into its current directory. Everything lands in build-fuzz/
# (QUORBEX_FUZZ_DIR picks another place); findings/ is started afresh.
set -euo pipefail
seconds=${1:-600}
jobs=${2:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
work=${QUORBEX_FUZZ_DIR:-$root/build-fuzz}
cores=$(nproc 2>/dev/null || echo 2)
if [ "$jobs" -lt 1 ] || [ "$jobs" -gt "$cores" ]; then
    echo "run.sh: JOBS must be between 1 and $cores" >&2
    exit 2
fi

# The instrumentation is chosen by the AFL_* variables in the environment of
# the compiler wrapper, so they must be set while building.
build() {  # build directory
    { cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBEX_TESTS=OFF \
        -DCMAKE_CXX_COMPILER=afl-clang-fast++ &&
        cmake --build "$1" -j "$cores" --target quorbex make_sample; } >"$1.log" 2>&1 ||
        { cat "$1.log" >&2; exit 1; }
}
mkdir -p "$work"
echo "Building the instrumented binaries in $work"
AFL_USE_ASAN=1 AFL_USE_UBSAN=1 build "$work/afl-asan"
build "$work/afl"
[ "$jobs" -lt 2 ] || AFL_LLVM_CMPLOG=1 build "$work/afl-cmplog"

echo "Making the seeds"
rm -rf "$work/seeds" "$work/findings" "$work/scratch"
bash "$root/fuzz/seeds.sh" "$work/seeds"
"$work/afl/tools/make_sample" "$work/seeds/sample.dig"

export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_TRY_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
schedules=(explore fast coe rare exploit)
pids=()
for ((i = 1; i <= jobs; i++)); do
    binary=$work/afl/app/quorbex
    extra=()
    case $i in
    1) name=main; role=(-M main); binary=$work/afl-asan/app/quorbex ;;
    2) name=cmplog; role=(-S cmplog); extra=(-c "$work/afl-cmplog/app/quorbex") ;;
    *) name=plain$i; role=(-S "$name"); extra=(-p "${schedules[$(((i - 3) % ${#schedules[@]}))]}") ;;
    esac
    mkdir -p "$work/scratch/$name"
    # Each input goes to in.dig, so that every message names it the same way.
    (cd "$work/scratch/$name" &&
        exec afl-fuzz -V "$seconds" -t 2000 -i "$work/seeds" -o "$work/findings" "${role[@]}" \
            -x "$root/fuzz/digitizer.dict" -f in.dig "${extra[@]}" -- "$binary" /y in.dig out \
            >"$work/$name.log" 2>&1) &
    pids+=($!)
done
echo "Fuzzing with $jobs instance(s) for $seconds seconds; logs in $work/*.log"
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if [ "$failed" -ne 0 ]; then
    echo "run.sh: an afl-fuzz instance failed; see its log in $work" >&2
    exit 1
fi

TERM=dumb afl-whatsup -s -d "$work/findings" || true
echo "instance  executions  corpus  crashes  hangs  edges"
for stats in "$work"/findings/*/fuzzer_stats; do
    awk -v name="$(basename "$(dirname "$stats")")" -F' *: *' '
        { value[$1] = $2 }
        END { printf "%-8s  %10s  %6s  %7s  %5s  %s/%s\n", name, value["execs_done"],
              value["corpus_count"], value["saved_crashes"], value["saved_hangs"],
              value["edges_found"], value["total_edges"] }' "$stats"
done
bash "$root/fuzz/check_outputs.sh" "$work/findings"
