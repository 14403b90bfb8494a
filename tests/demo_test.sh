#!/bin/sh
# The demo runs, and every brenquil command it shows names the file as the
# program's own output then does.
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
BRENQUIL=$2 BRENQUIL_QM=$3 BRENQUIL_QM_ROOT="$work/qmgrs" sh "$1" "$work/demo" >"$work/out" 2>&1 ||
    { cat "$work/out"; exit 1; }
shown=$(sed -n 's/^\$ brenquil -f \([^ ]*\) .*/\1/p' "$work/out")
[ -n "$shown" ] || { echo "the demo shows no brenquil command"; cat "$work/out"; exit 1; }
grep -qE "^Read [0-9]+ bytes from file $shown\$" "$work/out" ||
    { echo "the demo shows -f $shown but brenquil says:"; cat "$work/out"; exit 1; }
grep -qx 'MQPUT ended with reason code 0' "$work/out" || { cat "$work/out"; exit 1; }
sed -n '/^\$ brenquil-qm depth/{n;p;}' "$work/out" | grep -qx 1 || { cat "$work/out"; exit 1; }
echo "demo: put $shown and showed it arriving"
