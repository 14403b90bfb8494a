#!/bin/sh
# A manual page must format without a single warning (tables through tbl).
set -eu
out=$(LC_ALL=C.UTF-8 groff -t -ww -z -man "$1" 2>&1)
if [ -n "$out" ]; then
    printf '%s\n' "$out"
    exit 1
fi
if command -v mandoc >/dev/null 2>&1; then
    mandoc -T lint -W warning "$1"
fi
