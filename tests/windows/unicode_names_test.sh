#!/usr/bin/env bash
# Names that no Linux argument can hand a program under wine: quorbex.exe,
# started by start_program.exe, gets an unpaired surrogate in a name. Such a
# name is never opened, not even as the look-alike (U+FFFD) that a lenient
# conversion makes of it, and the 8.3 cut counts it as one character.
# Usage: unicode_names_test.sh QUORBEX_EXE START_PROGRAM_EXE DIGITIZER_FILE WORK_DIRECTORY; wine set up by the caller.
set -euo pipefail
exe=$(winepath -w "$1")
helper=$(realpath "$2")
digitizer=$3
work=$(realpath "$4")

replacement=$'\xef\xbf\xbd'  # U+FFFD, the look-alike
umlauts8=$'\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84'  # eight times U+00C4

# arguments (\uXXXX: that UTF-16 unit) | exit status | message behind the banner | outputs | why
cases=(
    "/y \\uD800.dig pic|1|'?.dig' is not available.||an unpaired surrogate names no file, and no look-alike"
    "/y in.dig \\uD800|1|Can not open '?.dbl'.||the outputs cannot be made under it"
    "/y in.dig x\\uDC00y.lbm|1|Can not open 'x?y.dbl'.||a low surrogate alone, too"
    "/y in.dig \\u00c4\\u00c4\\u00c4\\u00c4\\u00c4\\u00c4\\u00c4\\u00c4\\u00c4\\uD800|0||$umlauts8.lbm $umlauts8.dbl|the cut counts it as a character: behind eight it goes, with the ninth"
    "/y in.dig abcdefg\\uD800xyz|1|Can not open 'abcdefg?.dbl'.||the cut keeps it as the eighth character"
)

failed=0
for row in "${cases[@]}"; do
    IFS='|' read -r arguments status message outputs why <<<"$row"
    dir=$work/unicode-names
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$digitizer" "$dir/in.dig"
    cp "$digitizer" "$dir/$replacement.dig"
    actual=0
    # shellcheck disable=SC2086
    (cd "$dir" && timeout 60 wine "$helper" --- "$exe" $arguments </dev/null >"$work/unicode-names.out" \
        2>"$work/unicode-names.err") || actual=$?
    shown=$(tail -n +3 "$work/unicode-names.err" | tr -d '\r')
    want=$(printf '%s\n' in.dig "$replacement.dig" $outputs | sort)
    left=$(cd "$dir" && ls -A | sort)
    if [ "$actual" != "$status" ] || [ "$shown" != "$message" ] || [ "$left" != "$want" ]; then
        failed=1
        echo "windows unicode names: $why: exit status $actual (want $status), message '$shown'" \
            "(want '$message'), files: $(echo $left) (want: $(echo $want))" >&2
    fi
done
[ "$failed" = 0 ] && echo "windows: names with unpaired surrogates are never opened, and cut by characters"
exit "$failed"
