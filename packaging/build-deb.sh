#!/bin/sh
# Builds the Debian package of quorbex: an optimised build with Debian's
# hardening flags, packed by CPack. Needs the "package" set of
# .ci/install-packages. Prints the package's path on its last line.
#
#   sh packaging/build-deb.sh [BUILD_DIRECTORY]      (default: build-deb)
set -eu
umask 022  # the modes Debian wants for the directories the build and CPack make
cd "$(dirname "$0")/.."
build=${1:-build-deb}
mkdir -p "$build"
buildPath=$(cd "$build" && pwd)

# dpkg-buildflags maps the current directory, the source, to "." in the
# binary; the build directory is mapped as well, so that the package does
# not depend on where it was built.
flags() {
    DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"
}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORBEX_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS) -ffile-prefix-map=$buildPath=." \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)"
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
(cd "$build" && cpack -G DEB)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/quorbex_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "build-deb: cpack made no $deb" >&2; exit 1; }
echo "$deb"
