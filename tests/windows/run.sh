#!/usr/bin/env bash
# Cross-builds quorbex.exe with MinGW-w64 and runs the end-to-end tests
# against it under wine; packs the Windows zip when packaging is set up.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
work=$top/build-tests/windows
cross=$work/cross
linux=$work/linux

# Test suites that cannot apply to the Windows binary, each with its reason.
excluded_suites=(
)

export WINEDEBUG=-all
export WINEPREFIX=$work/wineprefix
# No mono or gecko installers: there is no display, and console programs need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$WINEPREFIX"
# A wineserver that wine starts on demand keeps the stdio of whoever started it,
# and a test waits for its stderr pipe to close. One started here holds none.
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "windows: setting up the wine prefix $WINEPREFIX"
    wineboot -i </dev/null >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
fi

cmake -S . -B "$cross" --toolchain "$top/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQUORBEX_WERROR=ON -DQUORBEX_TESTS=OFF
cmake --build "$cross" -j "$jobs"
exe=$cross/app/quorbex.exe
if x86_64-w64-mingw32-objdump -p "$exe" | grep -i 'DLL Name:.*\(libstdc\|libgcc\|libwinpthread\)'; then
    echo "windows: $exe needs MinGW DLLs; it must be linked statically" >&2
    exit 1
fi

cmake -S . -B "$linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBEX_WERROR=ON
cmake --build "$linux" -j "$jobs" --target quorbex_e2e_tests sample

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
    GTEST_SHARD_INDEX=$shard timeout 300 "$linux/tests/quorbex_e2e_tests" \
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

# The zip, once the packaging rules are there.
if [ -f cmake/packaging.cmake ]; then
    (cd "$cross" && cpack -G ZIP)
    zip=$(ls "$cross"/*.zip | head -n 1)
    python3 - "$zip" <<'EOF'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
if not any(name.endswith("/quorbex.exe") or name == "quorbex.exe" for name in names):
    sys.exit("windows: %s holds no quorbex.exe: %s" % (sys.argv[1], names))
print("windows: %s holds quorbex.exe" % sys.argv[1])
EOF
fi
