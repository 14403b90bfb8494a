#!/bin/sh
# Runs the README's RabbitMQ session as written against the broker fixture's
# node main: its URL becomes the node's, and RABBITMQ_PASSWORD the password
# of its user app.  The queues the session reaches start and end as a fresh
# node has them: orders.in absent, order-events empty.
#
#   readme_broker_session_test.sh SOURCE BUILD ENV_FILE
set -eu
source=$1
build=$(cd "$2" && pwd)
env_file=$3
rabbit="sh $source/tests/broker/rabbit.sh"
value() { sed -n "s/^$1=//p" "$env_file"; }
skip=$(value BRENQUIL_TEST_BROKER_SKIP)
if [ -n "$skip" ]; then
    echo "skipped: $skip"
    exit 77
fi
fresh() {
    $rabbit ctl "$env_file" main -q delete_queue orders.in >/dev/null 2>&1 || true
    $rabbit ctl "$env_file" main -q purge_queue order-events >/dev/null
}
fresh
trap fresh EXIT
RABBITMQ_PASSWORD=$(cat "$(value BRENQUIL_TEST_AMQP_PASSWORD_FILE)")
PATH=$build:$PATH
export RABBITMQ_PASSWORD PATH
sh "$source/tests/readme_session_test.sh" "$source" "$build" "### A RabbitMQ session" \
    "amqp://localhost:5672=amqp://127.0.0.1:$(value BRENQUIL_TEST_AMQP_PORT)"
