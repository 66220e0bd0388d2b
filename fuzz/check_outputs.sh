#!/usr/bin/env bash
# Replays every input afl-fuzz kept (queue, crashes, hangs of each instance)
# through the ordinary ASan+UBSan build and judges each run: exit status 0 or
# 1, the banner and at most one of the program's own messages, no sanitizer
# report, and picture and block list exactly as the file's bytes say.
# Prints how the runs ended and every fault; fails when there was one.
#
#   fuzz/check_outputs.sh [FINDINGS]     default: build-fuzz/findings
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${QUORBEX_FUZZ_DIR:-$root/build-fuzz}
findings=${1:-$work/findings}
build=$work/sanitize
cores=$(nproc 2>/dev/null || echo 2)

{ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DQUORBEX_SANITIZE=ON && cmake --build "$build" -j "$cores" --target quorbex quorbex_replay; } \
    >"$build.log" 2>&1 || { cat "$build.log" >&2; exit 1; }

shopt -s nullglob
directories=("$findings"/*/queue "$findings"/*/crashes "$findings"/*/hangs)
if [ ${#directories[@]} -eq 0 ]; then
    echo "check_outputs.sh: nothing to replay in $findings" >&2
    exit 1
fi
"$build/tests/corpus/quorbex_replay" "${directories[@]}"
