#!/usr/bin/env bash
# Cross-builds quorbex.exe with MinGW-w64 and runs the end-to-end tests
# against it under wine; packs the Windows zip and checks what it holds.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
work=$top/build-tests/windows
cross=$work/cross
linux=$work/linux

# Test suites that cannot apply to the Windows binary, each with its reason.
excluded_suites=(
    Terminal  # a pseudo-terminal: wine's console paints it with escape sequences of its own (console_test.sh instead)
    KilledRuns  # waits on flock in /proc/locks and on FIFOs; the Windows lock is a mutex that wine keeps in its server
)

# Names beyond ASCII pass between Linux and wine in UTF-8 whatever locale calls this.
export LC_ALL=C.UTF-8
export WINEDEBUG=-all
export WINEPREFIX=$work/wineprefix
# No mono or gecko installers: there is no display, and console programs need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$WINEPREFIX"
# One server for the whole run, holding none of a test's pipes: one that wine
# starts on demand keeps the stdio of its first client, and the test waits.
# A server left behind by an earlier run would refuse to let it start.
wineserver -k </dev/null >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "windows: setting up the wine prefix $WINEPREFIX"
    wineboot -i </dev/null >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
fi
# The first program a fresh server runs starts wine's own services, and they
# keep its stdio (a test's stderr pipe) and its file size limit: start them now.
wine cmd /c exit </dev/null >/dev/null 2>&1

cmake -S . -B "$cross" --toolchain "$top/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQUORBEX_WERROR=ON -DQUORBEX_TESTS=OFF
cmake --build "$cross" -j "$jobs"
exe=$cross/app/quorbex.exe
# Only the system's own DLLs, the ones the README names: no MinGW runtime beside it.
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -f | tr '\n' ' ')
if [ "$dlls" != "KERNEL32.dll msvcrt.dll USER32.dll " ]; then
    echo "windows: $exe needs $dlls; it must be linked statically and need only KERNEL32, msvcrt and USER32" >&2
    exit 1
fi

cmake -S . -B "$linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBEX_WERROR=ON
cmake --build "$linux" -j "$jobs" --target quorbex_e2e_tests

filter="*"
if [ ${#excluded_suites[@]} -gt 0 ]; then
    filter="*-$(printf '%s.*:' "${excluded_suites[@]}")"
    filter=${filter%:}
fi

# Each wine start takes a while, so the tests run in shards side by side.
export QUORBEX_BINARY=$exe QUORBEX_WRAPPER=wine QUORBEX_CRLF_CONSOLE=1
export GTEST_TOTAL_SHARDS=$jobs
logs=$work/logs
rm -rf "$logs"
mkdir -p "$logs"
pids=()
for ((shard = 0; shard < jobs; shard++)); do
    GTEST_SHARD_INDEX=$shard timeout 120 "$linux/tests/quorbex_e2e_tests" \
        --gtest_filter="$filter" >"$logs/shard-$shard.log" 2>&1 </dev/null &
    pids+=($!)
done
failed=0
for ((shard = 0; shard < jobs; shard++)); do
    if ! wait "${pids[$shard]}"; then
        failed=1
        cat "$logs/shard-$shard.log"
    fi
done
passed=$(cat "$logs"/shard-*.log | grep -c '^\[       OK \]' || true)
echo "windows: $passed end-to-end tests passed under wine (filter $filter)"
[ "$failed" = 0 ] || { echo "windows: end-to-end tests failed under wine" >&2; exit 1; }
# A filter that matches nothing would pass as well.
[ "$passed" -gt 0 ] || { echo "windows: no end-to-end test ran" >&2; exit 1; }

# The question on a console, which the excluded Terminal suite cannot check here.
bash tests/windows/console_test.sh "$exe" "$linux/samples/sample.dig" "$work"

# Runs without standard handles, and names no Linux argument can carry: wine
# fills a descriptor closed by a Linux parent with files of its own, and turns
# arguments into UTF-16 by itself, so a Windows helper starts them instead.
cmake --build "$cross" -j "$jobs" --target start_program read_resources
helper=$cross/tests/windows/start_program.exe
mkdir -p "$work/missing-handles" "$work/unicode-names"
bash tests/windows/missing_handles_test.sh "$exe" "$helper" "$linux/samples/sample.dig" "$work/missing-handles"
bash tests/windows/unicode_names_test.sh "$exe" "$helper" "$linux/samples/sample.dig" "$work/unicode-names"

# The zip as a user unpacks it: what it holds, and its tree script run by cmd.
rm -f "$cross"/*.zip
(cd "$cross" && cpack -G ZIP)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cross/CMakeCache.txt")
mkdir -p "$work/zip"
/usr/bin/python3 tests/windows/zip_test.py "$cross/quorbex-$version-win64.zip" "$version" \
    "$cross/tests/windows/read_resources.exe" "$linux/samples/sample.dig" "$work/zip"
