#!/usr/bin/env bash
# Installs quorbex into a temporary prefix and builds its Debian package, then
# checks that each holds the converter and its manual page, and nothing else.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-tests/install
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "install test: $*" >&2
    exit 1
}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORBEX_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

# The converter started without arguments shows the banner and the usage text.
check_runs() {  # path of the binary
    local status=0
    "$1" 2>"$scratch/stderr" || status=$?
    [ "$status" = 1 ] || fail "$1 without arguments ended with status $status, not 1"
    head -n 1 "$scratch/stderr" | grep -qx '============ Digitizer file to LBM file ============' ||
        fail "$1 printed no banner"
    grep -q '^usage : QUORBEX ' "$scratch/stderr" || fail "$1 printed no usage text"
}

# Lists the files below a directory, one relative path a line, sorted.
list_files() {
    (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
}

# cmake --install: the binary and the manual page, as they are, and no generator or test.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
expected=$'bin/quorbex\nshare/man/man1/quorbex.1'
[ "$(list_files "$prefix")" = "$expected" ] ||
    fail "the install holds $(list_files "$prefix" | tr '\n' ' ')instead of bin/quorbex and share/man/man1/quorbex.1"
check_runs "$prefix/bin/quorbex"
cmp -s man/quorbex.1 "$prefix/share/man/man1/quorbex.1" || fail "the installed manual page differs from man/quorbex.1"

# The manual page is clean roff, and man finds it where it was installed.
manPage=$prefix/share/man/man1/quorbex.1
warnings=$(groff -man -ww -z "$manPage" 2>&1)
[ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
if command -v mandoc >/dev/null; then
    lint=$(mandoc -Tlint "$manPage" 2>&1) || fail "mandoc finds faults in the manual page: $lint"
fi
if command -v man >/dev/null; then
    [ "$(man --manpath="$prefix/share/man" -w quorbex)" = "$manPage" ] ||
        fail "man does not find the installed manual page"
fi

# Every console text of the program is in the manual page, placeholders aside.
groff -man -Tascii -P-cbou "$manPage" 2>/dev/null >"$scratch/manual.txt"
grep -hoE '(stopRun|consolePrint)\("[^"]*"' app/*.cpp digitizer/*.cpp picture/*.cpp |
    sed -E 's/^[a-zA-Z]+\("//; s/"$//; s/\\n//g' | LC_ALL=C sort -u >"$scratch/messages"
while IFS= read -r message; do
    [ -n "${message//%c/}" ] || continue
    pattern=$(printf '%s' "$message" | sed -e 's/[][\.*^$()+?{}|]/\\&/g' -e 's/%s/.*/g')
    grep -qE -- "$pattern" "$scratch/manual.txt" || fail "the manual page does not show the message: $message"
done <"$scratch/messages"
[ -s "$scratch/messages" ] || fail "no console texts found in the sources"

# The Debian package: the stripped binary and the gzipped manual page below /usr.
(cd "$build" && cpack -G DEB) >"$scratch/cpack.log" 2>&1 || fail "cpack failed: $(cat "$scratch/cpack.log")"
deb=$build/quorbex_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "cpack made no $deb"
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | LC_ALL=C sort)
[ "$contents" = $'./usr/bin/quorbex\n./usr/share/man/man1/quorbex.1.gz' ] ||
    fail "the package holds $(echo "$contents" | tr '\n' ' ')instead of usr/bin/quorbex and usr/share/man/man1/quorbex.1.gz"
for field in "Package: quorbex" "Version: $version" "Maintainer: the quorbex authors" "Section: graphics"; do
    dpkg-deb -f "$deb" "${field%%:*}" | grep -qx -- "${field#*: }" || fail "the package's control lacks '$field'"
done
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "the package does not depend on libc6"
dpkg-deb -x "$deb" "$scratch/deb"
check_runs "$scratch/deb/usr/bin/quorbex"
gzip -dc "$scratch/deb/usr/share/man/man1/quorbex.1.gz" | cmp -s - man/quorbex.1 ||
    fail "the packaged manual page differs from man/quorbex.1"

echo "install test: passed"
