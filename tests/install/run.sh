#!/usr/bin/env bash
# The Debian package, built the standard way, and the plain install. Builds
# the package with packaging/build-deb.sh (dpkg-buildpackage, its ctest
# included), then checks that every package the build used is declared, that
# the install and the package hold exactly tests/install/contents.txt, that
# debian/copyright states LICENSE, that lintian finds nothing in the source
# or the binary package, that a second build elsewhere, a year later and
# without its tests, gives the same package byte for byte, and that the
# package passes its autopkgtest installed on this machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc 2>/dev/null || echo 2)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The package build's tests run as nobody when they run as root.
chmod 755 "$scratch"

fail() {
    echo "install test: $*" >&2
    exit 1
}

# Builds the package into a directory, through the command words given after
# it, if any; prints the .deb's path. The log is the directory's name + .log.
build_package() {  # directory, then command words
    local out=$1
    shift
    mkdir -p "$out"
    "$@" sh packaging/build-deb.sh "$out" -j"$jobs" >"$out.log" 2>&1 ||
        fail "packaging/build-deb.sh failed: $(tail -n 60 "$out.log")"
    tail -n 1 "$out.log"
}
deb=$(build_package "$scratch/first")
version=$(dpkg-parsechangelog -SVersion)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
[ "$deb" = "$scratch/first/quorbex_${version}_$arch.deb" ] || fail "packaging/build-deb.sh named $deb"
viewers=$scratch/first/quorbex-viewers_${version}_$arch.deb
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
changes=$scratch/first/quorbex_${version}_$arch.changes
tree=$scratch/first/quorbex-$version
build=$(echo "$tree"/obj-*)
[ -x "$build/app/quorbex" ] || fail "no build of quorbex in $build"
# An empty ctest run would pass as well.
grep -q '^100% tests passed, 0 tests failed out of [1-9]' "$scratch/first.log" ||
    fail "the package build ran no tests, or not all passed"
/usr/bin/python3 tests/install/declared_packages.py "$tree" >/dev/null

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
    grep -qx 'usage: quorbex-thumbnailer \[--salvage\] -s SIZE INPUT OUTPUT' "$scratch/stderr" || fail "$1 printed no usage line"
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

# cmake --install of the package's own build: the programs, the manual pages
# and the doc files as they are, and no generator or test.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
# contents.txt: each file's package and its path below the prefix.
contents_of() {  # package, or "" for all
    awk -v package="$1" 'package == "" || $1 == package { print $2 }' tests/install/contents.txt |
        sed "s|/MULTIARCH/|/$multiarch/|" | LC_ALL=C sort
}
expected=$(contents_of "")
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
    share/quorbex/digitizer.magic:gdk_pixbuf_loader/digitizer.magic \
    share/doc/quorbex/changelog:debian/changelog share/doc/quorbex/copyright:debian/copyright; do
    cmp -s "${installed#*:}" "$prefix/${installed%%:*}" || fail "the installed ${installed%%:*} differs from ${installed#*:}"
done
check_manual_page "$prefix/share/man/man1/quorbex.1" 1 "$prefix/share/man" quorbex
check_manual_page "$prefix/share/man/man5/quorbex.5" 5 "$prefix/share/man" quorbex
check_manual_page "$prefix/share/man/man1/quorbex-batch.1" 1 "$prefix/share/man" quorbex-batch
check_manual_page "$prefix/share/man/man1/quorbex-thumbnailer.1" 1 "$prefix/share/man" quorbex-thumbnailer

# Every console text of the converter's code is in the manual pages,
# placeholders aside: in quorbex(1), or, for the reader's limit that only
# quorbex-thumbnailer sets, in quorbex-thumbnailer(1).
for page in quorbex quorbex-thumbnailer; do
    groff -man -Tascii -P-cbou "$prefix/share/man/man1/$page.1" 2>/dev/null
done >"$scratch/manual.txt"
grep -hoE '(stopRun|consolePrint)\("[^"]*"' app/*.cpp digitizer/*.cpp picture/*.cpp |
    sed -E 's/^[a-zA-Z]+\("//; s/"$//; s/\\n//g' | LC_ALL=C sort -u >"$scratch/messages"
while IFS= read -r message; do
    [ -n "${message//%c/}" ] || continue
    pattern=$(printf '%s' "$message" | sed -e 's/[][\.*^$()+?{}|]/\\&/g' -e 's/%s/.*/g')
    grep -qE -- "$pattern" "$scratch/manual.txt" || fail "no manual page shows the message: $message"
done <"$scratch/messages"
[ -s "$scratch/messages" ] || fail "no console texts found in the sources"

# debian/copyright states the licence of LICENSE: its holder and years, and
# its text word for word (a paragraph's "." is an empty line).
holder=$(sed -n 's/^Copyright (c) //p' LICENSE)
sed -n '/^Files: \*$/,/^$/p' debian/copyright | grep -qx "Copyright: $holder" ||
    fail "debian/copyright does not give the copyright of LICENSE, $holder"
sed -n '/^Files: \*$/,/^$/p' debian/copyright | grep -qx 'License: Expat' ||
    fail "debian/copyright does not put every file under the licence of LICENSE (Expat)"
sed -n '/^License: /,/^$/s/^ //p' debian/copyright | sed 's/^\.$//' >"$scratch/licence"
sed -n '/^Permission is hereby granted/,$p' LICENSE >"$scratch/LICENSE"
cmp -s "$scratch/LICENSE" "$scratch/licence" ||
    fail "the licence text in debian/copyright is not that of LICENSE: $(diff "$scratch/LICENSE" "$scratch/licence")"

# The Debian packages: the same files below /usr, the manual pages and the
# changelog gzipped, lintian's overrides; quorbex-viewers with its own
# copyright and changelog.
packaged_files() {  # .deb
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $NF }' | LC_ALL=C sort
}
contents=$(packaged_files "$deb")
expected=$( (contents_of quorbex | sed -E 's|^|./usr/|; s|(/man/man[1-9]/.*)$|\1.gz|; s|/doc/quorbex/changelog$|&.gz|' &&
    echo ./usr/share/lintian/overrides/quorbex) | LC_ALL=C sort)
[ "$contents" = "$expected" ] ||
    fail "the package holds $(echo "$contents" | tr '\n' ' ')instead of $(echo "$expected" | tr '\n' ' ')"
contents=$(packaged_files "$viewers")
expected=$( (contents_of quorbex-viewers | sed 's|^|./usr/|' &&
    printf '%s\n' ./usr/share/doc/quorbex-viewers/changelog.gz ./usr/share/doc/quorbex-viewers/copyright \
        ./usr/share/lintian/overrides/quorbex-viewers) |
    LC_ALL=C sort)
[ "$contents" = "$expected" ] ||
    fail "quorbex-viewers holds $(echo "$contents" | tr '\n' ' ')instead of $(echo "$expected" | tr '\n' ' ')"
for field in "Package: quorbex" "Version: $version" "Maintainer: the quorbex authors <authors@quorbex.invalid>" \
    "Section: graphics"; do
    dpkg-deb -f "$deb" "${field%%:*}" | grep -qx -- "${field#*: }" || fail "the package's control lacks '$field'"
done
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "the package does not depend on libc6"
dpkg-deb -f "$deb" Depends | grep -q 'libdeflate0' || fail "the package does not depend on libdeflate0"
# The painter's protocol is private to one version of both.
for needed in "quorbex (= $version)" libgdk-pixbuf-2.0-0 libqt5gui5; do
    dpkg-deb -f "$viewers" Depends | grep -qF "$needed" || fail "quorbex-viewers does not depend on $needed"
done
if dpkg-deb -f "$deb" Depends | grep -qE 'gdk-pixbuf|qt5'; then
    fail "the converter's package depends on the viewers' libraries: $(dpkg-deb -f "$deb" Depends)"
fi
root=$scratch/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$viewers" "$root"
check_runs "$root/usr/bin/quorbex"
check_batch_runs "$root/usr/bin/quorbex-batch"
check_thumbnailer_runs "$root/usr/bin/quorbex-thumbnailer"
for packed in man/man1/quorbex.1.gz:man/quorbex.1 man/man5/quorbex.5.gz:man/quorbex.5 \
    man/man1/quorbex-batch.1.gz:man/quorbex-batch.1 man/man1/quorbex-thumbnailer.1.gz:man/quorbex-thumbnailer.1 \
    doc/quorbex/changelog.gz:debian/changelog; do
    gzip -dc "$root/usr/share/${packed%%:*}" | cmp -s - "${packed#*:}" ||
        fail "the packaged ${packed%%:*} differs from ${packed#*:}"
done
cmp -s "$root/usr/share/doc/quorbex/copyright" debian/copyright || fail "the packaged copyright differs from debian/copyright"
for desktop in mime/packages/quorbex.xml thumbnailers/quorbex.thumbnailer; do
    cmp -s "$root/usr/share/$desktop" "thumbnailer/${desktop##*/}" || fail "the packaged $desktop differs from thumbnailer/"
done
cmp -s "$root/usr/share/quorbex/digitizer.magic" gdk_pixbuf_loader/digitizer.magic ||
    fail "the packaged digitizer.magic differs from gdk_pixbuf_loader/"

# lintian has the last word on everything Debian asks of the source and the
# binary package, hardening included; stack protection it does not check.
# As root it warns about root on standard error, which is no tag.
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$changes" >"$scratch/lintian.log" 2>&1 ||
    fail "lintian --pedantic finds fault with the package: $(cat "$scratch/lintian.log")"
if grep -v '^running with root privileges is not recommended!$' "$scratch/lintian.log"; then
    fail "lintian --pedantic reports the lines above"
fi
for binary in bin/quorbex bin/quorbex-batch bin/quorbex-thumbnailer \
    "lib/$multiarch/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-quorbex.so" \
    "lib/$multiarch/qt5/plugins/imageformats/libquorbex.so"; do
    # Through a file: grep -q ends early, and pipefail would count readelf's SIGPIPE.
    readelf --dyn-syms -W "$root/usr/$binary" >"$scratch/symbols"
    grep -q ' __stack_chk_fail@' "$scratch/symbols" ||
        fail "the packaged $binary is built without stack protection"
done

# Every time stamp in the package is the changelog's, and a build elsewhere,
# a year later by its clock and without the tests, gives the same bytes.
changelogTime=$(dpkg-parsechangelog -STimestamp)
[ "$(stat -c %Y "$root/usr/bin/quorbex")" = "$changelogTime" ] ||
    fail "the packaged converter is dated $(stat -c %Y "$root/usr/bin/quorbex"), not at the changelog's entry, $changelogTime"
second=$(build_package "$scratch/second/elsewhere" env DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck \
    faketime '+1 year')
for package in quorbex quorbex-dbgsym quorbex-viewers quorbex-viewers-dbgsym; do
    cmp "$scratch/first/${package}_${version}_$arch.deb" "$(dirname "$second")/${package}_${version}_$arch.deb" >&2 ||
        fail "two builds of one source gave different $package packages"
done

# The package's own tests, as Debian's CI runs them, on this machine: it is
# installed for them, and removed again unless it was there before.
installedBefore=$(dpkg-query -W -f '${Status}' quorbex 2>/dev/null || true)
viewersBefore=$(dpkg-query -W -f '${Status}' quorbex-viewers 2>/dev/null || true)
status=0
autopkgtest "$changes" -- null >"$scratch/autopkgtest.log" 2>&1 || status=$?
if [ "$viewersBefore" != "install ok installed" ]; then
    dpkg --purge quorbex-viewers >/dev/null 2>&1 || true
fi
if [ "$installedBefore" != "install ok installed" ]; then
    dpkg --purge quorbex >/dev/null 2>&1 || true
fi
# What the tests printed, and the summary, without apt's lines.
[ "$status" = 0 ] || fail "autopkgtest failed (status $status):
$(sed -n '/: \[-----/,/-----\]/p; /@@@@ summary/,/^autopkgtest \[.*Binaries/p' "$scratch/autopkgtest.log")"

# The packaged thumbnailer makes the same thumbnail as the build's.
"$build/thumbnailer/quorbex-thumbnailer" -s 128 "$build/samples/sample.dig" "$scratch/built.png" ||
    fail "the build's quorbex-thumbnailer failed on the sample"
"$root/usr/bin/quorbex-thumbnailer" -s 128 "$build/samples/sample.dig" "$scratch/packaged.png" ||
    fail "the packaged quorbex-thumbnailer failed on the sample"
cmp -s "$scratch/built.png" "$scratch/packaged.png" ||
    fail "the packaged quorbex-thumbnailer's thumbnail differs from the build's"

echo "install test: passed"
