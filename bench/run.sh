#!/usr/bin/env bash
# Times every build of quorbex a user gets against the floor of its own file
# work (the sample) and against cat (a large file), side by side in one run,
# and prints one table of the ratios and quorbex's peak resident memory, with
# the machine, the builds and the commands.
#
#   bash bench/run.sh [SCRATCH_DIRECTORY]
#
# The builds, each with a floor made by the same compiler with the same flags:
#   readme   cmake -S . -B build, as the README says: no build type given
#   debian   build type None with Debian's packaging flags (dpkg-buildflags)
#   clang    clang++ -O2: build type RelWithDebInfo
#   release  build type Release
#
# hyperfine times one command after the other, so a load that comes and goes
# on the machine can favour either one. The pairs are therefore timed in a
# few rounds, every build in every round, and each ratio is the median of its
# rounds' ratios.
#
# Without a directory a temporary one is used and removed afterwards. The
# environment can make the run smaller (bench/smoke.sh does):
#   BENCH_BUILD      build directory (build-bench)
#   BENCH_LARGE_MIB  pixel data of the large file in MiB (100)
#   BENCH_ROUNDS     rounds of both pairs (5)
#   BENCH_RUNS       timed runs per command and round (as many as hyperfine
#                    likes, at least 50 for the sample and 20 for the large file)
#   BENCH_WARMUP     untimed runs before them (20 and 3)
#   BENCH_BATCH_FILES  digitizer files of the batch row and of the PNG row (2000)
#   BENCH_CLASH_PAIRS  S.DIG/S.BAK pairs of the clash row (10000)
#   BENCH_SALVAGE_FILES  digitizer files of the salvage row (6000)
#
# The batch row: quorbex-batch -j N over a tree of typical files against the
# same conversions started by xargs -0 -P N, each in a directory of its own
# (env -C), N the number of processors; README build.
#
# The PNG row: quorbex-batch -j N --format png against --format ilbm over an
# archive of typical captures (make_sample --captures: a tenth as many
# distinct ones, each ten times), and the sizes: the PNGs against what
# optipng -o2 -force makes of the same pictures, and the whole TARGET of
# --format png --index against that of --format ilbm.
#
# The salvage row: quorbex-batch --salvage against the same batch without it,
# at the default -j, over an archive of typical captures (again a tenth as
# many distinct ones) of which one in ten is cut short, at 30 to 90 % of its
# bytes; enough files that each run takes a second or more.
#
# The clash row: quorbex-batch over a tree where every scan has a .BAK copy,
# so every file clashes, with P pairs and with 2P: the time to find and
# report them must grow with the number of files, not with its square.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$top/build-bench}
largeMib=${BENCH_LARGE_MIB:-100}
rounds=${BENCH_ROUNDS:-5}
batchFiles=${BENCH_BATCH_FILES:-2000}
clashPairs=${BENCH_CLASH_PAIRS:-10000}
salvageFiles=${BENCH_SALVAGE_FILES:-6000}
jobs=$(nproc 2>/dev/null || echo 2)
builds=(readme debian clang release)

# Sets arguments to the CMake arguments of build $1. Debian's packaging hands
# CPPFLAGS to CMake together with CXXFLAGS.
setArguments() {
    case $1 in
        readme) arguments=() ;;
        debian)
            arguments=(-DCMAKE_BUILD_TYPE=None
                "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
                "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)") ;;
        clang) arguments=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++) ;;
        release) arguments=(-DCMAKE_BUILD_TYPE=Release) ;;
    esac
}
cacheValue() {  # build directory, variable
    sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}
# What the compiler was given: the flags of every build type, then those of this one.
compileFlags() {
    local type
    type=$(cacheValue "$1" CMAKE_BUILD_TYPE)
    echo "$(cacheValue "$1" CMAKE_CXX_FLAGS) $(cacheValue "$1" "CMAKE_CXX_FLAGS_${type^^}")" | xargs
}

if [ $# -ge 1 ]; then
    mkdir -p "$1"
    scratch=$(cd "$1" && pwd)
else
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
fi

# Nothing from the environment: each build is what its arguments make it.
# dpkg-buildflags maps the current directory's path away in the debug data.
cd "$top"
for name in "${builds[@]}"; do
    setArguments "$name"
    dir=$build/$name
    env -u CXX -u CXXFLAGS -u CPPFLAGS -u LDFLAGS -u CMAKE_BUILD_TYPE \
        cmake -S "$top" -B "$dir/quorbex" -DQUORBEX_TESTS=OFF "${arguments[@]}" >/dev/null
    cmake --build "$dir/quorbex" -j "$jobs" --target quorbex quorbex-batch make_large sample >/dev/null
    env -u CXX -u CXXFLAGS -u CPPFLAGS -u LDFLAGS -u CMAKE_BUILD_TYPE \
        cmake -S "$top/bench" -B "$dir/floor" \
        -DCMAKE_BUILD_TYPE="$(cacheValue "$dir/quorbex" CMAKE_BUILD_TYPE)" \
        -DCMAKE_CXX_COMPILER="$(cacheValue "$dir/quorbex" CMAKE_CXX_COMPILER)" \
        -DCMAKE_CXX_FLAGS="$(cacheValue "$dir/quorbex" CMAKE_CXX_FLAGS)" \
        -DCMAKE_EXE_LINKER_FLAGS="$(cacheValue "$dir/quorbex" CMAKE_EXE_LINKER_FLAGS)" >/dev/null
    cmake --build "$dir/floor" -j "$jobs" >/dev/null
done

# A directory for each build, so that every one runs as a user's would; the
# inputs are hard links to one copy.
cp "$build/readme/quorbex/samples/sample.dig" "$scratch/"
"$build/readme/quorbex/tools/make_large" "$scratch/large.dig" "$largeMib"
for name in "${builds[@]}"; do
    mkdir -p "$scratch/$name"
    cp "$build/$name/quorbex/app/quorbex" "$build/$name/floor/floor" "$scratch/$name/"
    ln -f "$scratch/sample.dig" "$scratch/large.dig" "$scratch/$name/"
done

# One plain run of each first: it must work, and the floor writes a block list of its size.
for name in "${builds[@]}"; do
    (cd "$scratch/$name" && ./quorbex /y sample.dig pic 2>/dev/null)
done
dblBytes=$(stat -c %s "$scratch/readme/pic.dbl")

# The batch row's inputs: hard links to the sample in directories of 100,
# and for xargs a directory of its own per file.
batch=$scratch/batch
mkdir -p "$batch/source" "$batch/each"
cp "$build/readme/quorbex/app/quorbex" "$build/readme/quorbex/app/quorbex-batch" "$batch/"
: >"$batch/list"
for i in $(seq -w 0 $((batchFiles - 1))); do
    mkdir -p "$batch/source/d${i:0:-2}" "$batch/each/$i"
    ln -f "$scratch/sample.dig" "$batch/source/d${i:0:-2}/scan_$i.dig"
    ln -f "$scratch/sample.dig" "$batch/each/$i/in.dig"
    printf 'each/%s\0' "$i" >>"$batch/list"
done
# The clash row's inputs: P and 2P pairs, hard links to the sample again.
for pairs in "$clashPairs" $((clashPairs * 2)); do
    mkdir -p "$batch/clash-$pairs/source"
    for i in $(seq -w 1 "$pairs"); do
        ln -f "$scratch/sample.dig" "$batch/clash-$pairs/source/S$i.DIG"
        ln -f "$scratch/sample.dig" "$batch/clash-$pairs/source/S$i.BAK"
    done
done
batchCommand="./quorbex-batch -j $jobs source target"
# The captures: a tenth as many distinct ones, each ten times under its own name.
distinct=$(( (batchFiles + 9) / 10 ))
mkdir -p "$batch/distinct" "$batch/captures"
"$build/readme/quorbex/tools/make_sample" --captures "$batch/distinct" "$distinct"
for i in $(seq -w 0 $((batchFiles - 1))); do
    mkdir -p "$batch/captures/d${i:0:-2}"
    ln -f "$batch/distinct/capture_$(printf %04d $(( 10#$i % distinct + 1 ))).dig" "$batch/captures/d${i:0:-2}/capture_$i.dig"
done
# The salvage row's archive: every tenth capture cut short, each a file of its own.
salvageDistinct=$(( (salvageFiles + 9) / 10 ))
mkdir -p "$batch/salvage-distinct" "$batch/damaged"
"$build/readme/quorbex/tools/make_sample" --captures "$batch/salvage-distinct" "$salvageDistinct"
for i in $(seq -w 0 $((salvageFiles - 1))); do
    mkdir -p "$batch/damaged/d${i:0:-2}"
    capture=$batch/salvage-distinct/capture_$(printf %04d $(( 10#$i % salvageDistinct + 1 ))).dig
    damaged=$batch/damaged/d${i:0:-2}/capture_$i.dig
    if [ $(( 10#$i % 10 )) = 0 ]; then
        head -c $(( $(stat -c %s "$capture") * (30 + 10#$i / 10 % 7 * 10) / 100 )) "$capture" >"$damaged"
    else
        ln -f "$capture" "$damaged"
    fi
done
plainCommand="./quorbex-batch damaged target-plain"
salvageCommand="./quorbex-batch --salvage damaged target-salvage"
pngCommand="./quorbex-batch -j $jobs --format png captures target-png"
ilbmCommand="./quorbex-batch -j $jobs --format ilbm captures target-ilbm"
xargsCommand="xargs -0 -P $jobs -a list -I {} env -C {} $batch/quorbex /y in.dig pic"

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
    cd "$batch"
    hyperfine "${timing[@]}" --warmup 1 --runs "${BENCH_RUNS:-10}" --export-json "batch-$round.json" \
        --prepare "rm -rf target" "$batchCommand" \
        --prepare "find each -name pic.* -delete" "$xargsCommand"
    hyperfine "${timing[@]}" --warmup 1 --runs "${BENCH_RUNS:-10}" --export-json "png-$round.json" \
        --prepare "rm -rf target-png" "$pngCommand" \
        --prepare "rm -rf target-ilbm" "$ilbmCommand"
    # The cut files fail without --salvage and are salvaged with it: both end with status 1.
    hyperfine "${timing[@]}" --ignore-failure --warmup 1 --runs "${BENCH_RUNS:-10}" --export-json "salvage-$round.json" \
        --prepare "rm -rf target-salvage" "$salvageCommand" \
        --prepare "rm -rf target-plain" "$plainCommand"
    for pairs in "$clashPairs" $((clashPairs * 2)); do
        cd "$batch/clash-$pairs"
        # Every file clashes, so the batch ends with status 1 by design.
        hyperfine "${timing[@]}" --ignore-failure --warmup 1 --runs "${BENCH_RUNS:-5}" \
            --export-json "clash-$round.json" --prepare "rm -rf target" "$batch/quorbex-batch source target"
    done
    for name in "${builds[@]}"; do
        cd "$scratch/$name"
        hyperfine "${timing[@]}" --warmup "${BENCH_WARMUP:-20}" "${typicalRuns[@]}" \
            --export-json "typical-$round.json" "$typicalQuorbex" "$typicalFloor"
        hyperfine "${timing[@]}" --warmup "${BENCH_WARMUP:-3}" "${largeRuns[@]}" \
            --export-json "large-$round.json" "$largeQuorbex" "$largeCat"
    done
done
# The sizes, from the last round's outputs: optipng of each PNG, and the
# TARGET a user who looks would make.
cd "$batch"
rm -rf optipng target-look
mkdir optipng
(cd target-png && find . -name '*.png' -print0) |
    xargs -0 -P "$jobs" -I {} sh -c 'mkdir -p "optipng/$(dirname "$1")" && optipng -quiet -o2 -force -out "optipng/$1" "target-png/$1"' sh {}
./quorbex-batch -j "$jobs" --format png --index captures target-look >/dev/null 2>&1
bytesOf() { find "$@" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%d", s }'; }
pngBytes=$(bytesOf target-png -name '*.png')
optipngBytes=$(bytesOf optipng -name '*.png')
lookBytes=$(bytesOf target-look)
ilbmBytes=$(bytesOf target-ilbm)
sizeRatio=$(awk -v a="$pngBytes" -v b="$optipngBytes" 'BEGIN { printf "%.3f", a / b }')
cd "$scratch"

# GNU time writes its report behind quorbex's messages on standard error.
peakKib() {
    (cd "$1" && /usr/bin/time -v -o rss.txt ./quorbex /y large.dig big 2>/dev/null)
    sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$1/rss.txt"
}

# Per round one line: quorbex's median, the other command's median (seconds), their ratio.
pairs() {  # build, pair
    for round in $(seq 1 "$rounds"); do
        sed -n 's/^[[:space:]]*"median": \([0-9.eE+-]*\),*$/\1/p' "$1/$2-$round.json" |
            awk '{ m[NR] = $1 } END { printf "%.9f %.9f %.6f\n", m[1], m[2], m[1] / m[2] }'
    done
}
middle() {  # the median of column $1 of standard input
    awk -v c="$1" '{ print $c }' | sort -g |
        awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
millis() { awk -v s="$1" 'BEGIN { printf "%.2f ms", s * 1000 }'; }
twoPlaces() { awk -v r="$1" 'BEGIN { printf "%.2f", r }'; }
allRatios() { awk '{ printf "%s%.2f", (NR > 1 ? " " : ""), $3 }' "$1"; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g ? "met" : "missed") }'; }
describe() {
    case $1 in
        readme) echo "README: \`cmake -S . -B build\`" ;;
        debian) echo "Debian's flags, build type None" ;;
        clang) echo "clang++ -O2 (RelWithDebInfo)" ;;
        release) echo "Release" ;;
    esac
}

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
cat <<EOT

Machine:   ${cpu:-unknown CPU}, $(nproc) cores, $(uname -sr)
Tools:     $(hyperfine --version), GNU time (/usr/bin/time -v)
Directory: $scratch
Inputs:    sample.dig ($(stat -c %s sample.dig) bytes); large.dig ($(stat -c %s large.dig) bytes, $largeMib MiB of pixel data)
Commands:  $typicalQuorbex against $typicalFloor;
           $largeQuorbex against $largeCat > /dev/null; in a directory for each build
Rounds:    $rounds; the figures are medians over them, each round's own ratio in brackets.
Batch:     $batchCommand against $xargsCommand; $batchFiles copies of sample.dig, each run from empty outputs
PNG:       $pngCommand against $ilbmCommand, each run from empty outputs; $batchFiles captures, $distinct distinct
Salvage:   $salvageCommand against $plainCommand, each run from empty outputs; $salvageFiles captures, $salvageDistinct distinct, one in ten cut short
Goals:     batch throughput at least 0.90 of xargs'; --format png at most 3 x --format ilbm, its PNGs no larger than optipng -o2 -force makes of them; --salvage at most 1.2 x without it, each run at least a second; typical / floor at most 1.20, $largeMib MiB / cat at most 1.50, peak resident memory under 4096 KiB.

EOT
table=()
for name in "${builds[@]}"; do
    pairs "$name" typical >"$name/typical-rounds.txt"
    pairs "$name" large >"$name/large-rounds.txt"
    floorRatio=$(middle 3 <"$name/typical-rounds.txt")
    catRatio=$(middle 3 <"$name/large-rounds.txt")
    peak=$(peakKib "$name")
    dir=$build/$name/quorbex
    cat <<EOT
$name: $("$(cacheValue "$dir" CMAKE_CXX_COMPILER)" --version | head -n 1), build type $(cacheValue "$dir" CMAKE_BUILD_TYPE)
  flags: $(compileFlags "$dir") | link: $(cacheValue "$dir" CMAKE_EXE_LINKER_FLAGS | xargs)
  typical: $(millis "$(middle 1 <"$name/typical-rounds.txt")") against $(millis "$(middle 2 <"$name/typical-rounds.txt")"), quorbex / floor = $(twoPlaces "$floorRatio") [$(allRatios "$name/typical-rounds.txt")]: $(verdict "$floorRatio" 1.2)
  large:   $(millis "$(middle 1 <"$name/large-rounds.txt")") against $(millis "$(middle 2 <"$name/large-rounds.txt")"), quorbex / cat = $(twoPlaces "$catRatio") [$(allRatios "$name/large-rounds.txt")]: $(verdict "$catRatio" 1.5)
  peak resident memory of quorbex = $peak KiB: $(awk -v k="$peak" 'BEGIN { print (k < 4096 ? "met" : "missed") }')
EOT
    table+=("| $(describe "$name") | $(twoPlaces "$floorRatio") | $(twoPlaces "$catRatio") | $peak KiB |")
done
pairs batch batch >"batch/batch-rounds.txt"
# Throughput: xargs' time over the batch's.
batchShare=$(awk '{ print 1 / $3 }' "batch/batch-rounds.txt" | middle 1)
batchVerdict=$(awk -v r="$batchShare" 'BEGIN { print (r >= 0.9 ? "met" : "missed") }')
cat <<EOT
batch: $(millis "$(middle 1 <"batch/batch-rounds.txt")") against xargs $(millis "$(middle 2 <"batch/batch-rounds.txt")") for $batchFiles files, throughput batch / xargs = $(twoPlaces "$batchShare"): $batchVerdict
EOT
pairs batch png >"batch/png-rounds.txt"
pngRatio=$(middle 3 <"batch/png-rounds.txt")
cat <<EOT
png: $(millis "$(middle 1 <"batch/png-rounds.txt")") against $(millis "$(middle 2 <"batch/png-rounds.txt")") for $batchFiles captures, --format png / --format ilbm = $(twoPlaces "$pngRatio") [$(allRatios "batch/png-rounds.txt")]: $(verdict "$pngRatio" 3)
sizes: the PNGs $pngBytes bytes, optipng -o2 -force of them $optipngBytes bytes, PNGs / optipng = $sizeRatio: $(verdict "$sizeRatio" 1); TARGET of --format png --index $lookBytes bytes, of --format ilbm $ilbmBytes bytes
EOT
pairs batch salvage >"batch/salvage-rounds.txt"
salvageRatio=$(middle 3 <"batch/salvage-rounds.txt")
shortestRun=$(awk '{ print ($1 < $2 ? $1 : $2) }' "batch/salvage-rounds.txt" | sort -g | head -n 1)
cat <<EOT
salvage: $(millis "$(middle 1 <"batch/salvage-rounds.txt")") against $(millis "$(middle 2 <"batch/salvage-rounds.txt")") for $salvageFiles captures, $(( (salvageFiles + 9) / 10 )) cut short, --salvage / without = $(twoPlaces "$salvageRatio") [$(allRatios "batch/salvage-rounds.txt")]: $(verdict "$salvageRatio" 1.2); the shortest median $(millis "$shortestRun"): $(awk -v s="$shortestRun" 'BEGIN { print (s >= 1 ? "at least a second" : "under a second") }')
EOT
# The clash row: the median over the rounds of each size's median.
clashMedian() {  # pairs
    for round in $(seq 1 "$rounds"); do
        sed -n 's/^[[:space:]]*"median": \([0-9.eE+-]*\),*$/\1/p' "batch/clash-$1/clash-$round.json"
    done | middle 1
}
clashSmall=$(clashMedian "$clashPairs")
clashLarge=$(clashMedian $((clashPairs * 2)))
clashGrowth=$(awk -v a="$clashSmall" -v b="$clashLarge" 'BEGIN { printf "%.2f", b / a }')
cat <<EOT
clashes: $clashPairs pairs S.DIG/S.BAK reported in $(millis "$clashSmall"), $((clashPairs * 2)) pairs in $(millis "$clashLarge"): twice the files take $clashGrowth times as long (linear: about 2, quadratic: 4): $(awk -v g="$clashGrowth" 'BEGIN { print (g < 3 ? "met" : "missed") }')
EOT
echo
echo "| build | typical / floor | $largeMib MiB / cat | peak RSS |"
echo "|---|---|---|---|"
printf '%s\n' "${table[@]}"
echo
echo "| $batchFiles typical files, $jobs at once | throughput of quorbex-batch / xargs -P |"
echo "|---|---|"
echo "| README build | $(twoPlaces "$batchShare") |"
echo
echo "| $batchFiles captures, $jobs at once | time of --format png / --format ilbm |"
echo "|---|---|"
echo "| README build | $(twoPlaces "$pngRatio") |"
echo
echo "| $salvageFiles captures, one in ten cut short | time of --salvage / without it |"
echo "|---|---|"
echo "| README build | $(twoPlaces "$salvageRatio") |"
echo
echo "| $batchFiles captures | bytes |"
echo "|---|---|"
echo "| the PNGs | $pngBytes |"
echo "| optipng -o2 -force of them | $optipngBytes |"
echo "| TARGET of --format png --index | $lookBytes |"
echo "| TARGET of --format ilbm | $ilbmBytes |"
echo
echo "| clashes | time to find and report them |"
echo "|---|---|"
echo "| $clashPairs pairs | $(millis "$clashSmall") |"
echo "| $((clashPairs * 2)) pairs | $(millis "$clashLarge") |"
