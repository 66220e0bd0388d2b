#!/usr/bin/env bash
# quorbex.exe started without some of its standard handles, as a service or a
# program without a console may start it (start_program.exe, under
# wine), ends with the files and the exit status of the same run with those
# handles on NUL: the C runtime keeps descriptors 0 to 2 taken, so no file the
# run opens becomes a standard stream, and a missing input reads no key.
# Usage: missing_handles_test.sh QUORBEX_EXE HELPER_EXE DIGITIZER_FILE WORK_DIRECTORY; wine set up by the caller.
set -euo pipefail
exe=$(winepath -w "$1")
helper=$2
digitizer=$3
work=$4

# handles (input, output, error: - kept, x none) | input | outputs there before | arguments | exit status | why
cases=(
    "x--|answers-yes|old|in.dig pic|1|no standard input: the question reads no key, so a file that begins with y answers nothing"
    "-xx|truncated|none|/y in.dig pic|1|no standard output and error: the block list holds its lines alone"
    "xxx|good|old|/y in.dig pic|0|no standard handle at all: it converts"
)

# Runs one case in a fresh directory; leaves the exit status in $work/NAME.status.
run_case() {  # name, handles, input, before, arguments
    local dir=$work/$1
    rm -rf "$dir"
    mkdir -p "$dir"
    case $3 in
    good) cp "$digitizer" "$dir/in.dig" ;;
    answers-yes) { printf y; cat "$digitizer"; } >"$dir/in.dig" ;;
    truncated) head -c "$(($(wc -c <"$digitizer") - 1))" "$digitizer" >"$dir/in.dig" ;;
    esac
    if [ "$4" = old ]; then
        printf old >"$dir/pic.lbm"
        printf old >"$dir/pic.dbl"
    fi
    local status=0
    # shellcheck disable=SC2086
    (cd "$dir" && timeout 60 wine "$helper" "$2" "$exe" $5 </dev/null >"$dir.out" 2>"$dir.err") || status=$?
    echo "$status" >"$dir.status"
}

failed=0
fail() {
    failed=1
    echo "windows missing handles: $*" >&2
}

for row in "${cases[@]}"; do
    IFS='|' read -r handles input before arguments status why <<<"$row"
    run_case missing "$handles" "$input" "$before" "$arguments"
    run_case nul "${handles//x/n}" "$input" "$before" "$arguments"
    actual=$(cat "$work/missing.status")
    [ "$actual" = "$status" ] || fail "$why: exit status $actual (want $status)"
    [ "$(cat "$work/nul.status")" = "$status" ] || fail "$why: on NUL, exit status $(cat "$work/nul.status") (want $status)"
    for file in in.dig pic.lbm pic.dbl 'quorbex.$$$'; do
        if [ -e "$work/missing/$file" ] || [ -e "$work/nul/$file" ]; then
            cmp -s "$work/missing/$file" "$work/nul/$file" || fail "$why: $file differs from the run on NUL"
        fi
    done
    if [ "$before" = old ] && [ "$status" != 0 ]; then
        [ "$(cat "$work/missing/pic.lbm")" = old ] || fail "$why: the old picture was replaced"
    fi
    if [ "$input" = truncated ]; then
        [ "$(head -c 1 "$work/missing/pic.dbl")" = "#" ] || fail "$why: the block list does not start with its count line"
    fi
    if [ "${handles:2:1}" = - ] && [ "$input" = answers-yes ]; then
        grep -q 'break!\.' "$work/missing.err" || fail "$why: no break!. on standard error"
    fi
done

# No standard output: the C runtime cannot write a stream that has no handle,
# so --help says so, where on NUL it answers with status 0.
status=0
timeout 60 wine "$helper" -x- "$exe" --help </dev/null >"$work/help.out" 2>"$work/help.err" || status=$?
if [ "$status" != 1 ] || ! grep -q '^Can not write to standard output\.' "$work/help.err"; then
    fail "--help without standard output: exit status $status, $(cat "$work/help.err")"
fi

[ "$failed" = 0 ] && echo "windows: runs without standard handles end as on NUL"
exit "$failed"
