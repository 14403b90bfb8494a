#!/bin/sh
# No program or library the build makes loads libraries from wherever it is
# run: an empty entry of a run path is the current folder, and a relative
# one is taken from it.  Entries are absolute or start at $ORIGIN.
# usage: runpath_test.sh BUILD_DIR
set -eu
build=$1
fail=0
checked=0
for file in $(find "$build" -type f ! -path '*/CMakeFiles/*' ! -name '*.a' ! -name '*.o'); do
    readelf -h "$file" >/dev/null 2>&1 || continue
    checked=$((checked + 1))
    paths=$(readelf -d "$file" | sed -n 's/.*Library r[a-z]*path: \[\(.*\)\]$/\1/p')
    [ -n "$paths" ] || continue
    # Each entry on a line of its own; an empty one is an empty line.
    bad=$(printf '%s:\n' "$paths" | tr ':' '\n' | sed '$d' |
        grep -v -e '^/' -e '^\$ORIGIN$' -e '^\$ORIGIN/' -e '^\${ORIGIN}' | sed 's/^$/(empty)/') || true
    if [ -n "$bad" ]; then
        echo "$file: run path [$paths] has $(echo "$bad" | tr '\n' ' ')"
        fail=1
    fi
done
[ "$checked" -gt 0 ] || { echo "no ELF file under $build"; exit 1; }
exit $fail
