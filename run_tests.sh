#!/usr/bin/env bash
# Builds quorbex in every configuration the project supports and runs all its tests.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {  # build directory, then extra CMake arguments
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBEX_WERROR=ON "$@"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

run_suite build-tests/gcc -DCMAKE_CXX_COMPILER=g++
run_suite build-tests/clang -DCMAKE_CXX_COMPILER=clang++
run_suite build-tests/gcc-sanitize -DCMAKE_CXX_COMPILER=g++ -DQUORBEX_SANITIZE=ON
run_suite build-tests/clang-sanitize -DCMAKE_CXX_COMPILER=clang++ -DQUORBEX_SANITIZE=ON

# Each of these scripts builds what it needs itself.
for step in tests/windows/run.sh tests/install/run.sh bench/smoke.sh; do
    if [ -f "$step" ]; then bash "$step"; fi
done
