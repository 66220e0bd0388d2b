#!/usr/bin/env bash
# The overwrite question on a console: quorbex.exe under wine on a
# pseudo-terminal (script), which wine turns into a Windows console. A run that
# read lines or bytes instead of keys would wait for Enter and time out.
# Usage: console_test.sh QUORBEX_EXE DIGITIZER_FILE WORK_DIRECTORY; wine set up by the caller.
set -euo pipefail
exe=$1
digitizer=$2
work=$3

# keys typed | exit status | what the console shows behind the question | why
cases=(
    "xy|0|y|an ignored key is neither echoed nor taken; y overwrites"
    "Xn|1|n\n\nbreak!.|n ends the run and keeps both files"
)

failed=0
for row in "${cases[@]}"; do
    IFS='|' read -r keys status shown why <<<"$row"
    dir=$work/console
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$digitizer" "$dir/in.dig"
    printf old >"$dir/pic.lbm"
    printf old >"$dir/pic.dbl"
    actual=0
    (cd "$dir" && printf '%s' "$keys" | timeout 30 script -qefc "wine '$exe' in.dig pic" /dev/null >screen.raw) ||
        actual=$?
    # wine's console paints with cursor moves and colour codes; only the text counts.
    screen=$(sed 's/\x1b\[[?0-9;]*[A-Za-z]//g' "$dir/screen.raw" | tr -d '\r ')
    behind=${screen##*(y/n)}
    want=$(printf "$shown")
    picture=$(wc -c <"$dir/pic.lbm")
    [ "$status" = 0 ] && wantPicture=72504 || wantPicture=3
    if [ "$actual" != "$status" ] || [ "$behind" != "$want" ] || [ "$picture" != "$wantPicture" ]; then
        failed=1
        echo "windows console: $why: exit status $actual (want $status)," \
            "shown '$behind' (want '$want'), picture of $picture bytes (want $wantPicture)" >&2
    fi
done
[ "$failed" = 0 ] && echo "windows: the question reads single keys on a console"
exit "$failed"
