#!/bin/sh
# The version is written once, in CMakeLists.txt's project(VERSION); every
# other place that shows it must agree.
# usage: version_test.sh SOURCE_DIR VERSION BRENQUIL BRENQUIL_QM MAN_DIR
set -eu
source=$1 version=$2 brenquil=$3 brenquil_qm=$4 man=$5
fail() { echo "$*"; exit 1; }

strings "$brenquil" | grep -qx "$version" || fail "brenquil's version record is not $version"
[ "$("$brenquil_qm" --version)" = "brenquil-qm $version" ] || fail "brenquil-qm --version"
# Typed nowhere but in project(VERSION): the pages take it from the build.
for page in brenquil.1 brenquil-qm.1; do
    grep -q "^\.TH .* \"Brenquil $version\" " "$man/$page" ||
        fail "$man/$page: its .TH line does not name Brenquil $version"
done
! git -C "$source" grep -n "$version" -- src man >/dev/null ||
    fail "the version is typed in src or man: $(git -C "$source" grep -n "$version" -- src man)"
grep -q "^brenquil (@PROJECT_VERSION@) " "$source/packaging/changelog.in" ||
    fail "packaging/changelog.in: its first entry is not for @PROJECT_VERSION@"
# The README names the package file that cpack makes.
names=$(grep -o 'brenquil_[0-9.]*_amd64\.deb' "$source/README.md" | sort -u)
[ -n "$names" ] || fail "README.md names no package file"
[ "$names" = "brenquil_${version}_amd64.deb" ] || fail "README.md names $names"
