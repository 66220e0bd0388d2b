#!/usr/bin/env bash
# Builds quorbex in every configuration the project supports and runs all its
# tests; the last line says whether everything passed.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)

step="the start"
trap 'status=$?
if [ "$status" = 0 ]; then
    echo "run_tests.sh: passed: every build, every test and every step"
else
    echo "run_tests.sh: FAILED in $step (exit status $status)"
fi' EXIT

run_suite() {  # build directory, then extra CMake arguments
    local dir=$1
    shift
    step="the build and tests in $dir"
    # The viewer plugins are built, and tested, in every build: a missing library fails here.
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBEX_WERROR=ON -DQUORBEX_VIEWER_PLUGINS=ON "$@"
    cmake --build "$dir" -j "$jobs"
    # A build that found no GoogleTest has no tests, and must not pass.
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
}

run_suite build-tests/gcc -DCMAKE_CXX_COMPILER=g++
run_suite build-tests/clang -DCMAKE_CXX_COMPILER=clang++
run_suite build-tests/gcc-sanitize -DCMAKE_CXX_COMPILER=g++ -DQUORBEX_SANITIZE=ON
run_suite build-tests/clang-sanitize -DCMAKE_CXX_COMPILER=clang++ -DQUORBEX_SANITIZE=ON

# Each of these scripts builds what it needs itself.
for step in tests/windows/run.sh tests/install/run.sh bench/smoke.sh; do
    bash "$step"
done
