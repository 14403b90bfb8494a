#!/bin/sh
# Builds the Debian package and has lintian check it at its most pedantic:
# any tag it reports fails.  A tag the package must keep belongs in its
# overrides file, each override under a comment that gives the reason.
set -eu
build=$1
version=$2
command -v lintian >/dev/null 2>&1 || { echo "skipped: lintian is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"
    exit 1
}
deb="$work/pkg/brenquil_${version}_amd64.deb"

dpkg-deb -x "$deb" "$work/root"
overrides="$work/root/usr/share/lintian/overrides/brenquil"
if [ -e "$overrides" ]; then
    awk '/^#/ { reason = 1; next }
         /^[[:space:]]*$/ { reason = 0; next }
         !reason { print "override without a reason: " $0; bad = 1 }
         END { exit bad }' "$overrides"
fi

status=0
TMPDIR=$work lintian -I --pedantic --fail-on none "$deb" >"$work/lintian.out" 2>"$work/lintian.err" ||
    status=$?
if [ "$status" != 0 ]; then
    echo "lintian failed with status $status"
    cat "$work/lintian.err"
    exit 1
fi
if grep -E '^[A-Z]: ' "$work/lintian.out"; then
    echo "lintian reports the tags above for $deb"
    exit 1
fi
echo "lintian -I --pedantic: no tag for $deb"
