#!/usr/bin/env bash
# Builds the Debian package twice and installs quorbex into a temporary
# prefix, then checks that each holds the programs, their manual pages, the
# desktop files and the licence and nothing else, that lintian accepts the
# package, that both builds gave the same package, and that the packaged
# programs work.
set -euo pipefail
cd "$(dirname "$0")/../.."
builds=build-tests/install
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "install test: $*" >&2
    exit 1
}

# The package is built the way the README says; the first build also serves
# the plain install.
build_package() {  # build directory
    sh packaging/build-deb.sh "$1" >"$scratch/build.log" 2>&1 ||
        fail "packaging/build-deb.sh failed: $(cat "$scratch/build.log")"
    tail -n 1 "$scratch/build.log"
}
deb=$(build_package "$builds/first")
build=$builds/first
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

# quorbex-batch started without arguments shows its usage text.
check_batch_runs() {  # path of the binary
    local status=0
    "$1" 2>"$scratch/stderr" || status=$?
    [ "$status" = 2 ] || fail "$1 without arguments ended with status $status, not 2"
    grep -q '^usage: quorbex-batch ' "$scratch/stderr" || fail "$1 printed no usage text"
}

# quorbex-thumbnailer started without arguments shows its usage line.
check_thumbnailer_runs() {  # path of the binary
    local status=0
    "$1" 2>"$scratch/stderr" || status=$?
    [ "$status" = 1 ] || fail "$1 without arguments ended with status $status, not 1"
    grep -qx 'usage: quorbex-thumbnailer -s SIZE INPUT OUTPUT' "$scratch/stderr" || fail "$1 printed no usage line"
}

# Lists the files below a directory, one relative path a line, sorted.
list_files() {
    (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
}

# A manual page is clean roff and mdoc-clean man, and man finds it by its section.
check_manual_page() {  # installed page, section, manual tree, page name
    local warnings
    warnings=$(groff -man -ww -z "$1" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about $1: $warnings"
    warnings=$(mandoc -Tlint "$1" 2>&1) || fail "mandoc finds faults in $1: $warnings"
    [ "$(man --manpath="$3" -w "$2" "$4")" = "$1" ] || fail "man -w $2 $4 does not find $1"
}

# cmake --install: the binary, the manual pages and the doc files as they are,
# and no generator or test.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
expected='bin/quorbex
bin/quorbex-batch
bin/quorbex-thumbnailer
share/doc/quorbex/changelog
share/doc/quorbex/copyright
share/man/man1/quorbex-batch.1
share/man/man1/quorbex-thumbnailer.1
share/man/man1/quorbex.1
share/man/man5/quorbex.5
share/mime/packages/quorbex.xml
share/thumbnailers/quorbex.thumbnailer'
[ "$(list_files "$prefix")" = "$expected" ] ||
    fail "the install holds $(list_files "$prefix" | tr '\n' ' ')instead of $(echo "$expected" | tr '\n' ' ')"
check_runs "$prefix/bin/quorbex"
check_batch_runs "$prefix/bin/quorbex-batch"
check_thumbnailer_runs "$prefix/bin/quorbex-thumbnailer"
for installed in share/man/man1/quorbex.1:man/quorbex.1 share/man/man5/quorbex.5:man/quorbex.5 \
    share/man/man1/quorbex-batch.1:man/quorbex-batch.1 \
    share/man/man1/quorbex-thumbnailer.1:man/quorbex-thumbnailer.1 \
    share/mime/packages/quorbex.xml:thumbnailer/quorbex.xml \
    share/thumbnailers/quorbex.thumbnailer:thumbnailer/quorbex.thumbnailer \
    share/doc/quorbex/changelog:packaging/changelog share/doc/quorbex/copyright:packaging/copyright; do
    cmp -s "${installed#*:}" "$prefix/${installed%%:*}" || fail "the installed ${installed%%:*} differs from ${installed#*:}"
done
check_manual_page "$prefix/share/man/man1/quorbex.1" 1 "$prefix/share/man" quorbex
check_manual_page "$prefix/share/man/man5/quorbex.5" 5 "$prefix/share/man" quorbex
check_manual_page "$prefix/share/man/man1/quorbex-batch.1" 1 "$prefix/share/man" quorbex-batch
check_manual_page "$prefix/share/man/man1/quorbex-thumbnailer.1" 1 "$prefix/share/man" quorbex-thumbnailer

# Every console text of the program is in the manual page, placeholders aside.
groff -man -Tascii -P-cbou "$prefix/share/man/man1/quorbex.1" 2>/dev/null >"$scratch/manual.txt"
grep -hoE '(stopRun|consolePrint)\("[^"]*"' app/*.cpp digitizer/*.cpp picture/*.cpp |
    sed -E 's/^[a-zA-Z]+\("//; s/"$//; s/\\n//g' | LC_ALL=C sort -u >"$scratch/messages"
while IFS= read -r message; do
    [ -n "${message//%c/}" ] || continue
    pattern=$(printf '%s' "$message" | sed -e 's/[][\.*^$()+?{}|]/\\&/g' -e 's/%s/.*/g')
    grep -qE -- "$pattern" "$scratch/manual.txt" || fail "the manual page does not show the message: $message"
done <"$scratch/messages"
[ -s "$scratch/messages" ] || fail "no console texts found in the sources"

# The Debian package: the stripped binary, the gzipped manual pages and
# changelog, the copyright file and lintian's overrides, below /usr.
[ "$deb" = "$build/quorbex_${version}_$(dpkg --print-architecture).deb" ] || fail "packaging/build-deb.sh named $deb"
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | LC_ALL=C sort)
expected='./usr/bin/quorbex
./usr/bin/quorbex-batch
./usr/bin/quorbex-thumbnailer
./usr/share/doc/quorbex/changelog.gz
./usr/share/doc/quorbex/copyright
./usr/share/lintian/overrides/quorbex
./usr/share/man/man1/quorbex-batch.1.gz
./usr/share/man/man1/quorbex-thumbnailer.1.gz
./usr/share/man/man1/quorbex.1.gz
./usr/share/man/man5/quorbex.5.gz
./usr/share/mime/packages/quorbex.xml
./usr/share/thumbnailers/quorbex.thumbnailer'
[ "$contents" = "$expected" ] ||
    fail "the package holds $(echo "$contents" | tr '\n' ' ')instead of $(echo "$expected" | tr '\n' ' ')"
for field in "Package: quorbex" "Version: $version" "Maintainer: the quorbex authors <authors@quorbex.invalid>" \
    "Section: graphics"; do
    dpkg-deb -f "$deb" "${field%%:*}" | grep -qx -- "${field#*: }" || fail "the package's control lacks '$field'"
done
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "the package does not depend on libc6"
dpkg-deb -f "$deb" Depends | grep -q 'libpng16-16' || fail "the package does not depend on libpng16-16"
root=$scratch/root
dpkg-deb -x "$deb" "$root"
check_runs "$root/usr/bin/quorbex"
check_batch_runs "$root/usr/bin/quorbex-batch"
check_thumbnailer_runs "$root/usr/bin/quorbex-thumbnailer"
for packed in man/man1/quorbex.1.gz:man/quorbex.1 man/man5/quorbex.5.gz:man/quorbex.5 \
    man/man1/quorbex-batch.1.gz:man/quorbex-batch.1 man/man1/quorbex-thumbnailer.1.gz:man/quorbex-thumbnailer.1 \
    doc/quorbex/changelog.gz:packaging/changelog; do
    gzip -dc "$root/usr/share/${packed%%:*}" | cmp -s - "${packed#*:}" ||
        fail "the packaged ${packed%%:*} differs from ${packed#*:}"
done
cmp -s "$root/usr/share/doc/quorbex/copyright" packaging/copyright || fail "the packaged copyright differs from packaging/copyright"
for desktop in mime/packages/quorbex.xml thumbnailers/quorbex.thumbnailer; do
    cmp -s "$root/usr/share/$desktop" "thumbnailer/${desktop##*/}" || fail "the packaged $desktop differs from thumbnailer/"
done

# lintian has the last word on everything Debian asks of a package, hardening
# included; stack protection it does not check.
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb" >"$scratch/lintian.log" 2>&1 ||
    fail "lintian --pedantic finds fault with the package: $(cat "$scratch/lintian.log")"
for binary in quorbex quorbex-batch quorbex-thumbnailer; do
    # Through a file: grep -q ends early, and pipefail would count readelf's SIGPIPE.
    readelf --dyn-syms -W "$root/usr/bin/$binary" >"$scratch/symbols"
    grep -q ' __stack_chk_fail@' "$scratch/symbols" ||
        fail "the packaged $binary is built without stack protection"
done

# Every time stamp in the package is the last commit's, and a second build of
# the commit elsewhere gives the same package, byte for byte.
if commitTime=$(git log -1 --format=%ct 2>/dev/null); then
    [ "$(stat -c %Y "$root/usr/bin/quorbex")" = "$commitTime" ] ||
        fail "the packaged converter is dated $(stat -c %Y "$root/usr/bin/quorbex"), not at the last commit, $commitTime"
fi
second=$(build_package "$builds/second/elsewhere")
cmp "$deb" "$second" >&2 || fail "two builds of one commit gave different packages: $deb and $second"

# The packaged converter converts the sample to the same bytes as the build's.
# Each runs in a directory of its own, since a name may not begin with "/".
runs=()
for converter in "$PWD/$build/app/quorbex" "$root/usr/bin/quorbex"; do
    run=$(mktemp -d "$scratch/run.XXXXXX")
    cp "$build/samples/sample.dig" "$run/sample.dig"
    (cd "$run" && "$converter" /y sample.dig pic 2>/dev/null) || fail "$converter failed on the sample"
    runs+=("$run")
done
for output in pic.lbm pic.dbl; do
    cmp -s "${runs[0]}/$output" "${runs[1]}/$output" || fail "the packaged converter's $output differs from the build's"
done

# The packaged quorbex-batch runs the packaged quorbex beside it, to the same bytes.
mkdir -p "$scratch/batch/source/sub"
cp "$build/samples/sample.dig" "$scratch/batch/source/sub/scan_long_name.dig"
"$root/usr/bin/quorbex-batch" "$scratch/batch/source" "$scratch/batch/target" 2>"$scratch/batch/stderr" ||
    fail "the packaged quorbex-batch failed: $(cat "$scratch/batch/stderr")"
for output in lbm dbl; do
    cmp -s "${runs[0]}/pic.$output" "$scratch/batch/target/sub/scan_long_name.$output" ||
        fail "the packaged quorbex-batch's .$output differs from the build's quorbex's"
done

# The packaged thumbnailer makes the same thumbnail as the build's.
"$build/thumbnailer/quorbex-thumbnailer" -s 128 "$build/samples/sample.dig" "$scratch/built.png" ||
    fail "the build's quorbex-thumbnailer failed on the sample"
"$root/usr/bin/quorbex-thumbnailer" -s 128 "$build/samples/sample.dig" "$scratch/packaged.png" ||
    fail "the packaged quorbex-thumbnailer failed on the sample"
cmp -s "$scratch/built.png" "$scratch/packaged.png" ||
    fail "the packaged quorbex-thumbnailer's thumbnail differs from the build's"

echo "install test: passed"
