#!/bin/sh
# How soon a following drain (get --all --follow) takes a message after its
# put, on a local queue: the time from the start of brenquil-qm put to the
# drain's descriptor file in its folder, beside the yardstick of the put
# alone (the same put with nothing following), so that what the drain adds
# is the difference.  Each figure is the median of RUNS.
#
# Usage: bench/follow_latency.sh BUILD_FOLDER [RUNS]
set -eu
build=$(cd "$1" && pwd)
runs=${2:-50}
work=$(mktemp -d)
trap 'kill "$drain" 2>/dev/null || true; rm -rf "$work"' EXIT
export PATH="$build:$PATH" BRENQUIL_QM_ROOT="$work/qmgrs"
brenquil-qm create QM >/dev/null
brenquil-qm define QM Q >/dev/null
brenquil-qm define QM ALONE >/dev/null
echo "a message" >"$work/m"
now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] / 1e6 }'; }

i=0
while [ "$i" -lt "$runs" ]; do
    start=$(now)
    brenquil-qm put QM ALONE "$work/m"
    echo $(($(now) - start))
    i=$((i + 1))
done >"$work/alone"

brenquil-qm get QM Q --all --follow --output-dir "$work/in" --quiet 2>/dev/null &
drain=$!
i=0
while [ "$i" -lt "$runs" ]; do
    start=$(now)
    brenquil-qm put QM Q "$work/m"
    i=$((i + 1))
    until [ "$(ls "$work/in" | grep -c '\.json$')" -ge "$i" ]; do :; done
    echo $(($(now) - start))
done >"$work/followed"
kill -TERM "$drain"
wait "$drain"
printf 'put, then taken by a following drain: %s ms (median of %d)\n' "$(median <"$work/followed")" "$runs"
printf 'yardstick, the put alone:             %s ms\n' "$(median <"$work/alone")"
