#!/usr/bin/env bash
# The overwrite question on a console: quorbex.exe under wine on a
# pseudo-terminal (script), which wine turns into a Windows console. A run that
# read lines or bytes instead of keys would wait for Enter and time out. The
# console shows the names as typed, beyond any code page.
# Usage: console_test.sh QUORBEX_EXE DIGITIZER_FILE WORK_DIRECTORY; wine set up by the caller.
set -euo pipefail
exe=$1
digitizer=$2
work=$3

# keys typed | picture | exit status | what the console shows behind the question | why
cases=(
    "xy|pic|0|y|an ignored key is neither echoed nor taken; y overwrites"
    "Xn|pic|1|n\n\nbreak!.|n ends the run and keeps both files"
    "n|Łódź写真|1|n\n\nbreak!.|names outside the console's code page, as typed"
)

failed=0
for row in "${cases[@]}"; do
    IFS='|' read -r keys name status shown why <<<"$row"
    dir=$work/console
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$digitizer" "$dir/in.dig"
    printf old >"$dir/$name.lbm"
    printf old >"$dir/$name.dbl"
    actual=0
    (cd "$dir" && printf '%s' "$keys" | timeout 30 script -qefc "wine '$exe' in.dig '$name'" /dev/null >screen.raw) ||
        actual=$?
    # wine's console paints with cursor moves and colour codes; only the text counts.
    screen=$(sed 's/\x1b\[[?0-9;]*[A-Za-z]//g' "$dir/screen.raw" | tr -d '\r ')
    behind=${screen##*(y/n)}
    want=$(printf "$shown")
    named="'$name.lbm'and'$name.dbl'isalreadyavailableinthisdisk."
    picture=$(wc -c <"$dir/$name.lbm")
    [ "$status" = 0 ] && wantPicture=72504 || wantPicture=3
    if [ "$actual" != "$status" ] || [ "$behind" != "$want" ] || [ "$picture" != "$wantPicture" ] ||
        [[ $screen != *"$named"* ]]; then
        failed=1
        echo "windows console: $why: exit status $actual (want $status)," \
            "shown '$behind' (want '$want'), picture of $picture bytes (want $wantPicture)," \
            "the question's names: ${screen%%Wouldyou*} (want $named)" >&2
    fi
done
[ "$failed" = 0 ] && echo "windows: the question reads single keys on a console"
exit "$failed"
