#!/usr/bin/env bash
# Writes the fuzzer's small seed files into DIRECTORY (made by make_seeds.cpp
# with the tests' digitizer builder).
#
#   fuzz/seeds.sh DIRECTORY
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${QUORBEX_FUZZ_DIR:-$root/build-fuzz}
mkdir -p "$work" "$1"
{ cmake -S "$root" -B "$work/seeds-build" -DQUORBEX_TESTS=OFF -DQUORBEX_WERROR=ON &&
    cmake --build "$work/seeds-build" --target make_seeds; } >"$work/seeds-build.log" 2>&1 ||
    { cat "$work/seeds-build.log" >&2; exit 1; }
"$work/seeds-build/fuzz/make_seeds" "$1"
