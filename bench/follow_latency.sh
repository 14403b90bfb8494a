#!/bin/sh
# How soon a following drain (get --all --follow) takes a message after its
# put: the time from the start of brenquil-qm put to the drain's descriptor
# file in its folder, beside the yardstick of the put alone (the same put
# with nothing following), so that what the drain adds is the difference.
# On a local queue, and, given a broker (the ENV file of
# tests/broker/rabbit.sh setup), on a queue of its "main" node beside it.
# Each figure is the median of RUNS.
#
# Usage: bench/follow_latency.sh BUILD_FOLDER [RUNS [BROKER_ENV]]
set -eu
build=$(cd "$1" && pwd)
runs=${2:-50}
broker_env=${3:-}
work=$(mktemp -d)
drain=
trap '[ -z "$drain" ] || kill "$drain" 2>/dev/null || true; rm -rf "$work"' EXIT
export PATH="$build:$PATH" BRENQUIL_QM_ROOT="$work/qmgrs"
brenquil-qm create QM >/dev/null
brenquil-qm define QM Q >/dev/null
brenquil-qm define QM ALONE >/dev/null
echo "a message" >"$work/m"
now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] / 1e6 }'; }

# MANAGER QUEUE: the put alone, RUNS times, one time a line.
alone() {
    i=0
    while [ "$i" -lt "$runs" ]; do
        start=$(now)
        brenquil-qm put "$1" "$2" "$work/m"
        echo $(($(now) - start))
        i=$((i + 1))
    done
}

# MANAGER QUEUE FOLDER: each put until the following drain's descriptor is
# in FOLDER, RUNS times.
followed() {
    brenquil-qm get "$1" "$2" --all --follow --output-dir "$3" --quiet 2>/dev/null &
    drain=$!
    i=0
    while [ "$i" -lt "$runs" ]; do
        start=$(now)
        brenquil-qm put "$1" "$2" "$work/m"
        i=$((i + 1))
        until [ "$(ls "$3" 2>/dev/null | grep -c '\.json$')" -ge "$i" ]; do :; done
        echo $(($(now) - start))
    done
    kill -TERM "$drain"
    wait "$drain"
    drain=
}

alone QM ALONE >"$work/alone"
followed QM Q "$work/in" >"$work/followed"
local_followed=$(median <"$work/followed")
local_alone=$(median <"$work/alone")
broker_followed=-
broker_alone=-
if [ -n "$broker_env" ]; then
    value() { sed -n "s/^$1=//p" "$broker_env" | tail -n 1; }
    brenquil-qm create HUB --amqp "amqp://127.0.0.1:$(value BRENQUIL_TEST_AMQP_PORT)" \
        --user "$(value BRENQUIL_TEST_AMQP_USER)" \
        --password-file "$(value BRENQUIL_TEST_AMQP_PASSWORD_FILE)" >/dev/null
    # Queues of their own, declared by the first put to each, and emptied
    # before each figure.
    brenquil-qm put HUB bench.follow.alone "$work/m"
    brenquil-qm put HUB bench.follow "$work/m"
    brenquil-qm get HUB bench.follow.alone --all --output-dir "$work/purged" --quiet
    brenquil-qm get HUB bench.follow --all --output-dir "$work/purged" --quiet
    alone HUB bench.follow.alone >"$work/broker.alone"
    followed HUB bench.follow "$work/broker.in" >"$work/broker.followed"
    brenquil-qm get HUB bench.follow.alone --all --output-dir "$work/purged" --quiet
    broker_followed=$(median <"$work/broker.followed")
    broker_alone=$(median <"$work/broker.alone")
fi
printf '%-38s %10s %10s   (ms, median of %d)\n' "" "local" "broker" "$runs"
printf '%-38s %10s %10s\n' "put, then taken by a following drain:" "$local_followed" \
    "$broker_followed"
printf '%-38s %10s %10s\n' "yardstick, the put alone:" "$local_alone" "$broker_alone"
