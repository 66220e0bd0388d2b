#!/usr/bin/env bash
# Cross-builds quorbex.exe with MinGW-w64 and runs the end-to-end tests
# against it under wine; packs the Windows zip and runs what it holds.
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
if x86_64-w64-mingw32-objdump -p "$exe" | grep -i 'DLL Name:.*\(libstdc\|libgcc\|libwinpthread\)'; then
    echo "windows: $exe needs MinGW DLLs; it must be linked statically" >&2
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

# Runs without standard handles: wine fills a descriptor closed by a Linux
# parent with files of its own, so a Windows helper starts them instead.
cmake --build "$cross" -j "$jobs" --target start_without_handles
mkdir -p "$work/missing-handles"
bash tests/windows/missing_handles_test.sh "$exe" "$cross/tests/windows/start_without_handles.exe" \
    "$linux/samples/sample.dig" "$work/missing-handles"

# The zip: it must hold a quorbex.exe that still runs after CPack has stripped it.
rm -f "$cross"/*.zip
(cd "$cross" && cpack -G ZIP)
zip=$(ls "$cross"/*.zip)
unpacked=$work/unpacked
rm -rf "$unpacked"
mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$zip")
packed=$(find "$unpacked" -name quorbex.exe)
[ -n "$packed" ] || { echo "windows: $zip holds no quorbex.exe" >&2; exit 1; }
status=0
(cd "$unpacked" && wine "$packed" </dev/null >/dev/null 2>"$work/packed.err") || status=$?
if [ "$status" != 1 ] || ! grep -q '^usage : QUORBEX' "$work/packed.err"; then
    echo "windows: the packed quorbex.exe does not show its usage (exit status $status)" >&2
    cat "$work/packed.err" >&2
    exit 1
fi
echo "windows: $zip holds quorbex.exe, and it runs"
