#!/usr/bin/env bash
# Writes the fuzzer's small seed files into DIRECTORY (made by make_seeds.cpp
# with the tests' digitizer builder).
#
#   fuzz/seeds.sh DIRECTORY
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${QUORBEX_FUZZ_DIR:-$root/build-fuzz}
mkdir -p "$work" "$1"
${CXX:-c++} -std=c++17 -O1 -Wall -Wextra -Wpedantic -Werror -I"$root/tests/support" \
    "$root/fuzz/make_seeds.cpp" "$root/tests/support/digitizer_builder.cpp" -o "$work/make_seeds"
"$work/make_seeds" "$1"
