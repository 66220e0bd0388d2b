#!/bin/sh
# Builds the Debian source package and the .deb the standard way, with
# dpkg-buildpackage, from a copy of this git checkout inside DIRECTORY: what
# dpkg-buildpackage writes beside its tree (the .deb, the .changes, the .dsc
# and the rest) lands in DIRECTORY, and nothing beside the checkout. The copy
# holds what a clone would, with the changes to tracked files. Arguments after
# DIRECTORY go to dpkg-buildpackage (-Pnocheck, say). Needs the "package" set
# of .ci/install-packages. Prints the path of quorbex's .deb on its last
# line; quorbex-viewers' lies beside it.
#
#   sh packaging/build-deb.sh [DIRECTORY [OPTION...]]      (default: build-deb)
set -eu
cd "$(dirname "$0")/.."
out=${1:-build-deb}
[ $# = 0 ] || shift
version=$(dpkg-parsechangelog -SVersion)
tree=$out/quorbex-$version
rm -rf "$tree"
mkdir -p "$tree"
snapshot=$(git stash create)
git archive "${snapshot:-HEAD}" | tar -x -C "$tree"
(cd "$tree" && dpkg-buildpackage -us -uc -jauto "$@")
for package in quorbex-viewers quorbex; do
    deb=$out/${package}_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb
    [ -f "$deb" ] || { echo "build-deb: dpkg-buildpackage made no $deb" >&2; exit 1; }
done
echo "$deb"
