#!/bin/sh
# A drain (get --all --output-dir) of COUNT messages from a broker queue
# whose messages carry no message-id, beside the same drain of COUNT that
# each carry one of their own.  Without an id every MsgId is the zeros;
# before the sequence names a drain probed NAME.1, NAME.2, ... for each such
# message, quadratically: 6,000 took 29.9 s.  Now both should take the
# same; the yardstick printed beside them is that 29.9 s, as it was
# measured then (not here).  The queue is filled by amqp_fill on one link, outside the timing.
#
# Usage: bench/drain_ids.sh BUILD_FOLDER AMQP_FILL BROKER_ENV [COUNT]
#        (BROKER_ENV: the file of tests/broker/rabbit.sh setup)
set -eu
build=$(cd "$1" && pwd)
fill=$2
broker_env=$3
count=${4:-6000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH="$build:$PATH" BRENQUIL_QM_ROOT="$work/qmgrs"
value() { sed -n "s/^$1=//p" "$broker_env" | tail -n 1; }
port=$(value BRENQUIL_TEST_AMQP_PORT)
user=$(value BRENQUIL_TEST_AMQP_USER)
password_file=$(value BRENQUIL_TEST_AMQP_PASSWORD_FILE)
# A queue the node declares (tests/broker/queues.json), as bench_amqp's.
queue=q.large
brenquil-qm create HUB --amqp "amqp://127.0.0.1:$port" --user "$user" \
    --password-file "$password_file" --address "/amq/queue/{queue}" >/dev/null
echo "a message" >"$work/m"
# Emptied first (3: it was).
status=0
brenquil-qm get HUB "$queue" --all --output-dir "$work/purged" --quiet 2>"$work/purge.err" ||
    status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 3 ] || { cat "$work/purge.err" >&2; exit 1; }
now() { date +%s%N; }

# IDS (with-ids or without-ids): seconds for the drain of COUNT such.
drained() {
    "$fill" "$port" "$user" "$password_file" "/amq/queue/$queue" "$work/m" "$count" "$1"
    rm -rf "$work/in"
    start=$(now)
    brenquil-qm get HUB "$queue" --all --output-dir "$work/in" --quiet
    end=$(now)
    files=$(ls "$work/in" | wc -l)
    [ "$files" -eq $((2 * count)) ] ||
        { echo "bench/drain_ids.sh: the drain wrote $files files, not $((2 * count))" >&2; exit 1; }
    awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 1e9 }'
}

without=$(drained without-ids)
with=$(drained with-ids)
printf '%-44s %10s %10s   (s)\n' "" "no ids" "own ids"
printf '%-44s %10s %10s\n' "drain of $count messages from a broker:" "$without" "$with"
# Not measured here: the figure of the drain before the sequence names.
printf '%-44s %10s %10s\n' "yardstick, 6000 before the sequence names:" "29.9" "-"
