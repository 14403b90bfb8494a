#!/bin/sh
# Runs a put, a browse and a get under valgrind memcheck: no error and no
# leak may be reported.
set -eu
brenquil=$1
qm=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export BRENQUIL_QM_ROOT="$work/qmgrs"
# check EXPECTED_STATUS COMMAND...: valgrind's own verdict is status 99.
check() {
    expected=$1
    shift
    status=0
    valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --log-file="$work/valgrind.log" "$@" >"$work/out" 2>&1 || status=$?
    if [ "$status" != "$expected" ] || [ -s "$work/valgrind.log" ]; then
        echo "under valgrind, status $status (expected $expected): $*"
        cat "$work/valgrind.log" "$work/out"
        exit 1
    fi
}
"$qm" create VG.QM >/dev/null
"$qm" define VG.QM VG.Q --default-persistence yes >/dev/null
head -c 300000 /dev/urandom >"$work/input.bin"
check 0 "$brenquil" -f "$work/input.bin" -m VG.QM -q VG.Q -s -r REPLY.Q
grep -qx 'MQPUT ended with reason code 0' "$work/out" || { cat "$work/out"; exit 1; }
check 0 "$brenquil" -f "$work/missing" -m VG.QM -q NO.Q
check 10 "$brenquil" -f "$work/input.bin" -m NO.QM -q VG.Q
check 0 "$qm" browse VG.QM VG.Q --json --data base64
check 0 "$qm" browse VG.QM VG.Q
check 0 "$qm" get VG.QM VG.Q --output "$work/output.bin"
cmp "$work/input.bin" "$work/output.bin"
echo "memcheck clean"
