#!/bin/sh
# Private RabbitMQ nodes for the tests: loopback only, every file under one
# mkdtemp folder, their own node names, port mapper, listener and
# inter-node ports, started and stopped by process id, and killed by a
# watchdog if nobody stops them.
#
#   rabbit.sh setup ENV            two single nodes: "main" (TCP and TLS) and
#                                  "small" (a small max_message_size), once
#                                  what ENV names is stopped
#   rabbit.sh cluster-setup ENV    three nodes, 2 and 3 joined to 1, then the
#                                  quorum queue q.quorum declared
#   rabbit.sh cleanup ENV          stop every node, the port mapper, the
#                                  watchdog; remove the folder
#   rabbit.sh kill ENV NODE        SIGKILL the node's process
#   rabbit.sh stop ENV NODE        SIGTERM it and wait for it to go
#   rabbit.sh start ENV NODE       start a stopped or killed node again
#   rabbit.sh restart ENV NODE     stop, then start
#   rabbit.sh ctl ENV NODE ARG...  rabbitmqctl against that node
#
# ENV is the file the tests read (KEY=VALUE lines); setup writes it.  When
# RabbitMQ is not installed setup writes BRENQUIL_TEST_BROKER_SKIP=REASON
# there and exits 77, unless CI=true, where that is a failure.
set -eu

rabbit_bin=${BRENQUIL_RABBITMQ_BIN:-/usr/lib/rabbitmq/bin}
start_timeout=${BRENQUIL_BROKER_START_TIMEOUT:-240}
# Long enough for any test run; short enough that a node left behind by a
# run killed before its cleanup does not live on.
lifetime=${BRENQUIL_BROKER_LIFETIME:-2700}
small_max_message_size=1048576
# A virtual host beside /, whose name holds a slash as real ones do.
test_vhost=brenquil/vh
here=$(cd "$(dirname "$0")" && pwd)

die() {
    printf 'rabbit.sh: %s\n' "$*" >&2
    exit 1
}

now() { date +%s; }

# --- what the tests read -------------------------------------------------

env_get() { # FILE KEY
    sed -n "s/^$2=//p" "$1" | tail -n 1
}

load_env() {
    [ -f "$1" ] || die "no fixture file $1 (did the setup run?)"
    state=$(env_get "$1" BRENQUIL_TEST_BROKER_DIR)
    [ -n "$state" ] && [ -d "$state" ] || die "fixture file $1 names no folder"
    free_ports=$(env_get "$1" BRENQUIL_TEST_BROKER_FREE_PORTS)
}

# --- one node ------------------------------------------------------------

# Runs in a subshell: the variables that make rabbitmq-server and rabbitmqctl
# use this node's files and ports and nothing of the system's.
node_env() { # NODE
    node_dir="$state/$1"
    . "$node_dir/node.vars"
    export HOME="$state/home"
    export ERL_EPMD_PORT="$(cat "$state/epmd.port")"
    export RABBITMQ_NODENAME="$NODENAME"
    export RABBITMQ_CONF_ENV_FILE="$state/rabbitmq-env.conf"
    export RABBITMQ_CONFIG_FILE="$node_dir/rabbitmq.conf"
    export RABBITMQ_ADVANCED_CONFIG_FILE="$node_dir/advanced.config"
    export RABBITMQ_ENABLED_PLUGINS_FILE="$state/enabled_plugins"
    export RABBITMQ_MNESIA_BASE="$node_dir/mnesia"
    export RABBITMQ_MNESIA_DIR="$node_dir/mnesia/$NODENAME"
    export RABBITMQ_PLUGINS_EXPAND_DIR="$node_dir/plugins-expand"
    export RABBITMQ_LOG_BASE="$node_dir/log"
    export RABBITMQ_LOGS="$node_dir/log/node.log"
    export RABBITMQ_PID_FILE="$node_dir/rabbit.pid"
    export RABBITMQ_FEATURE_FLAGS_FILE="$node_dir/feature_flags"
    export RABBITMQ_QUORUM_DIR="$node_dir/mnesia/quorum"
    export RABBITMQ_STREAM_DIR="$node_dir/mnesia/stream"
    export RABBITMQ_DIST_PORT="$DIST_PORT"
    export ERL_CRASH_DUMP="$node_dir/log/erl_crash.dump"
    # The inter-node port and the CLI's own listen on every interface unless
    # the runtime is told otherwise.
    # Nor may the runtime start a port mapper of its own (on every interface,
    # detached) should ours be gone.
    export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1} -start_epmd false"
    export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1} -start_epmd false"
    # rabbitmqctl's own listener would take one of eleven fixed ports that
    # every run on the machine shares; 0 lets the kernel choose.
    export RABBITMQ_CTL_DIST_PORT_MIN=0 RABBITMQ_CTL_DIST_PORT_MAX=0
    # Makes the script exec the runtime, so the process id we hold is the
    # server's; -noinput on the command line keeps the shell off.
    export RABBITMQ_ALLOW_INPUT=1
    unset RABBITMQ_NODE_PORT RABBITMQ_NODE_IP_ADDRESS RABBITMQ_USE_LONGNAME
}

ctl() { # NODE ARG...
    (
        node_env "$1"
        shift
        exec "$rabbit_bin/rabbitmqctl" -n "$NODENAME" "$@"
    )
}

node_pid() { cat "$state/$1/pid" 2>/dev/null || true; }

# A zombie that nobody has reaped yet counts as gone, but only once its last
# thread has gone too: until then its sockets may still accept.
alive() {
    [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
    [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)" != Z ] ||
        [ "$(ls "/proc/$1/task" 2>/dev/null | wc -l)" -gt 1 ]
}

make_node() { # NODE AMQP_PORT AMQPS_PORT(or -) DIST_PORT MAX_MESSAGE_SIZE LOAD_DEFINITIONS(yes|no) [PEER_CERT(yes|no)]
    node_dir="$state/$1"
    mkdir -p "$node_dir/mnesia" "$node_dir/log"
    suffix=$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
    cat >"$node_dir/node.vars" <<EOF
NODENAME=brenquil-$1-$suffix@localhost
AMQP_PORT=$2
AMQPS_PORT=$3
DIST_PORT=$4
EOF
    {
        echo "listeners.tcp.default = 127.0.0.1:$2"
        if [ "$3" != - ]; then
            echo "listeners.ssl.default = 127.0.0.1:$3"
            echo "ssl_options.cacertfile = $state/tls/ca.pem"
            echo "ssl_options.certfile = $state/tls/server.pem"
            echo "ssl_options.keyfile = $state/tls/server.key"
            if [ "${7:-no}" = yes ]; then
                # A client certificate that the CA signed, or no handshake.
                echo "ssl_options.verify = verify_peer"
                echo "ssl_options.fail_if_no_peer_cert = true"
            else
                echo "ssl_options.verify = verify_none"
                echo "ssl_options.fail_if_no_peer_cert = false"
            fi
        fi
        echo "max_message_size = $5"
        # No anonymous AMQP 1.0 connections: every test authenticates.
        echo "amqp1_0.default_user = none"
        [ "$6" = yes ] && echo "load_definitions = $state/definitions.json"
        # A busy or nearly full test machine must not block publishers.
        echo "disk_free_limit.absolute = 1MB"
        echo "vm_memory_high_watermark.relative = 0.8"
        echo "log.console = false"
        echo "log.file.level = info"
    } >"$node_dir/rabbitmq.conf"
    echo "[]." >"$node_dir/advanced.config"
}

require_epmd() {
    epmd_pid=$(cat "$state/epmd.pid")
    alive "$epmd_pid" || die "the port mapper (pid $epmd_pid) is gone"
}

start_node() { # NODE: starts it and returns at once
    pid=$(node_pid "$1")
    alive "$pid" && die "node $1 is already running (pid $pid)"
    require_epmd
    (
        node_env "$1"
        exec "$rabbit_bin/rabbitmq-server" -noinput \
            </dev/null >>"$node_dir/log/console.log" 2>&1
    ) &
    echo $! >"$state/$1/pid"
}

# Polls until the node has booted, its process dies, or the cap passes.
await_node() { # NODE
    pid=$(node_pid "$1")
    deadline=$(($(now) + start_timeout))
    while :; do
        if ! alive "$pid"; then
            tail -n 40 "$state/$1/log/console.log" "$state/$1/log/node.log" >&2 2>/dev/null || true
            die "node $1 (pid $pid) exited while starting"
        fi
        if ctl "$1" -q await_startup --timeout 20 >/dev/null 2>&1; then
            return 0
        fi
        if [ "$(now)" -ge "$deadline" ]; then
            tail -n 40 "$state/$1/log/node.log" >&2 2>/dev/null || true
            die "node $1 (pid $pid) not ready after $start_timeout s"
        fi
        sleep 1
    done
}

stop_node() { # NODE: SIGTERM, a bounded wait, then SIGKILL
    pid=$(node_pid "$1")
    alive "$pid" || return 0
    kill -TERM "$pid" 2>/dev/null || true
    deadline=$(($(now) + 60))
    while alive "$pid" && [ "$(now)" -lt "$deadline" ]; do
        sleep 0.2
    done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
    wait_gone "$pid"
}

wait_gone() { # PID: a killed process may take a moment to go
    deadline=$(($(now) + 30))
    while alive "$1" && [ "$(now)" -lt "$deadline" ]; do
        sleep 0.1
    done
    ! alive "$1" || die "process $1 does not go away"
}

# --- the shared parts ----------------------------------------------------

ports() { # COUNT
    "$free_ports" "$1" | tr '\n' ' '
}

make_state() { # ENV
    command -v openssl >/dev/null || die "openssl is not installed"
    state=$(mktemp -d "${TMPDIR:-/tmp}/brenquil-broker.XXXXXXXX")
    chmod 700 "$state"
    mkdir -p "$state/home" "$state/tls" "$state/secrets"
    : >"$state/rabbitmq-env.conf"
    echo "[rabbitmq_amqp1_0]." >"$state/enabled_plugins"
    # One cookie for every node and rabbitmqctl, under the test's folder.
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$state/home/.erlang.cookie"
    chmod 400 "$state/home/.erlang.cookie"
    {
        echo "BRENQUIL_TEST_BROKER_DIR=$state"
        echo "BRENQUIL_TEST_BROKER_SCRIPT=$here/rabbit.sh"
        echo "BRENQUIL_TEST_BROKER_FREE_PORTS=$free_ports"
    } >"$1"
}

start_epmd() {
    # epmd must be ours and up first: otherwise the runtime starts a detached
    # one that no process id of ours stops.
    tries=0
    while :; do
        port=$(ports 1)
        port=${port% }
        epmd -address 127.0.0.1 -port "$port" </dev/null >"$state/epmd.log" 2>&1 &
        epmd_pid=$!
        deadline=$(($(now) + 20))
        while alive "$epmd_pid" && [ "$(now)" -lt "$deadline" ]; do
            ERL_EPMD_PORT=$port epmd -port "$port" -names >/dev/null 2>&1 && break
            sleep 0.2
        done
        if alive "$epmd_pid"; then
            echo "$epmd_pid" >"$state/epmd.pid"
            echo "$port" >"$state/epmd.port"
            return 0
        fi
        tries=$((tries + 1))
        [ "$tries" -lt 3 ] || die "epmd does not start: $(cat "$state/epmd.log")"
    done
}

start_watchdog() {
    (
        # Stopped with SIGTERM by the cleanup, which must not leave the
        # sleep behind.
        trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
        sleep "$lifetime" &
        sleeper=$!
        wait "$sleeper"
        for pid_file in "$state"/*/pid "$state/epmd.pid"; do
            [ -f "$pid_file" ] && kill -KILL "$(cat "$pid_file")" 2>/dev/null
        done
        rm -rf "$state"
    ) </dev/null >/dev/null 2>&1 &
    echo $! >"$state/watchdog.pid"
}

make_tls() {
    tls="$state/tls"
    subject_ext="subjectAltName=DNS:localhost,IP:127.0.0.1"
    for ca in ca bad-ca; do
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -keyout "$tls/$ca.key" -out "$tls/$ca.pem" -days 2 \
            -subj "/CN=Brenquil test $ca" \
            -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign" 2>"$tls/openssl.log" ||
            die "openssl: $(cat "$tls/openssl.log")"
    done
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$tls/server.key" -out "$tls/server.csr" -subj "/CN=localhost" \
        2>"$tls/openssl.log" || die "openssl: $(cat "$tls/openssl.log")"
    printf '%s\n' "$subject_ext" "extendedKeyUsage=serverAuth" >"$tls/server.ext"
    openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
        -CAcreateserial -out "$tls/server.pem" -days 2 -extfile "$tls/server.ext" \
        2>"$tls/openssl.log" || die "openssl: $(cat "$tls/openssl.log")"
    # The client's, for the listener that requires one.
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$tls/client.key" -out "$tls/client.csr" -subj "/CN=brenquil test client" \
        2>"$tls/openssl.log" || die "openssl: $(cat "$tls/openssl.log")"
    echo "extendedKeyUsage=clientAuth" >"$tls/client.ext"
    openssl x509 -req -in "$tls/client.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
        -CAcreateserial -out "$tls/client.pem" -days 2 -extfile "$tls/client.ext" \
        2>"$tls/openssl.log" || die "openssl: $(cat "$tls/openssl.log")"
    chmod 600 "$tls"/*.key
}

# rabbit_password_hashing_sha256: base64(salt ++ sha256(salt ++ password)).
password_hash() { # PASSWORD
    salt="$state/secrets/salt"
    head -c 4 /dev/urandom >"$salt"
    {
        cat "$salt"
        { cat "$salt" && printf '%s' "$1"; } | openssl dgst -sha256 -binary
    } | base64 -w 0
    rm -f "$salt"
}

make_user() { # NAME: a random password in a 0600 file, no newline
    file="$state/secrets/$1.password"
    (
        umask 077
        od -An -N12 -tx1 /dev/urandom | tr -d ' \n' >"$file"
    )
    password_hash "$(cat "$file")"
}

make_definitions() { # QUEUES_JSON
    app_hash=$(make_user app)
    publisher_hash=$(make_user publisher)
    cat >"$state/definitions.json" <<EOF
{
  "rabbit_version": "3.10.8",
  "users": [
    {"name": "app", "password_hash": "$app_hash",
     "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": "administrator"},
    {"name": "publisher", "password_hash": "$publisher_hash",
     "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": ""}
  ],
  "vhosts": [{"name": "/"}, {"name": "$test_vhost"}],
  "permissions": [
    {"user": "app", "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"},
    {"user": "app", "vhost": "$test_vhost", "configure": ".*", "write": ".*", "read": ".*"},
    {"user": "publisher", "vhost": "/", "configure": "", "write": ".*", "read": ""}
  ],
  "topic_permissions": [], "parameters": [], "global_parameters": [], "policies": [],
  "exchanges": [], "bindings": [],
  "queues": $(cat "$1")
}
EOF
}

user_lines() {
    echo "BRENQUIL_TEST_AMQP_USER=app"
    echo "BRENQUIL_TEST_AMQP_PASSWORD_FILE=$state/secrets/app.password"
    echo "BRENQUIL_TEST_AMQP_PUBLISHER=publisher"
    echo "BRENQUIL_TEST_AMQP_PUBLISHER_PASSWORD_FILE=$state/secrets/publisher.password"
}

start_all() { # NODE...: in parallel, to halve the wait on two cores
    for node in "$@"; do start_node "$node"; done
    for node in "$@"; do await_node "$node"; done
}

skip_or_fail() { # ENV REASON
    if [ "${CI:-}" = true ]; then
        die "$2 (CI=true: the broker tests must run)"
    fi
    echo "BRENQUIL_TEST_BROKER_SKIP=$2" >"$1"
    echo "skipped: $2"
    exit 77
}

check_installed() { # ENV
    [ -x "$rabbit_bin/rabbitmq-server" ] ||
        skip_or_fail "$1" "RabbitMQ is not installed ($rabbit_bin/rabbitmq-server; apt-get install rabbitmq-server)"
    ls -d "$rabbit_bin"/../lib/rabbitmq_server-*/plugins/rabbitmq_amqp1_0-* >/dev/null 2>&1 ||
        skip_or_fail "$1" "RabbitMQ has no rabbitmq_amqp1_0 plugin"
    command -v epmd >/dev/null || skip_or_fail "$1" "epmd is not installed"
    [ -n "${BRENQUIL_FREE_PORTS:-}" ] && [ -x "$BRENQUIL_FREE_PORTS" ] ||
        die "BRENQUIL_FREE_PORTS names no program"
    free_ports=$BRENQUIL_FREE_PORTS
}

# --- commands ------------------------------------------------------------

setup() { # ENV
    # ctest --repeat runs the setup again before any cleanup: what the file
    # names is stopped before the file names anything else.
    cleanup "$1"
    check_installed "$1"
    trap 'fail_setup "$envfile"' EXIT
    make_state "$1.partial"
    start_watchdog
    make_tls
    make_definitions "$here/queues.json"
    start_epmd
    # A listener port taken by someone else between our choice and the
    # node's bind makes the node exit at once: then choose again.
    tries=0
    while :; do
        set -- "$1" $(ports 6)
        make_node main "$2" "$3" "$4" 134217728 yes
        make_node small "$5" "$7" "$6" "$small_max_message_size" yes yes
        if (start_all main small) 2>"$state/start.log"; then
            break
        fi
        for node in main small; do stop_node "$node"; done
        tries=$((tries + 1))
        if [ "$tries" -ge 3 ] || ! grep -q -i -E "eaddrinuse|already in use|dist_port_already_used" \
            "$state"/*/log/*.log 2>/dev/null; then
            cat "$state/start.log" >&2
            die "the nodes did not start"
        fi
        rm -rf "$state/main" "$state/small"
    done
    {
        cat "$1.partial"
        echo "BRENQUIL_TEST_BROKER_NODES=main small"
        echo "BRENQUIL_TEST_AMQP_PORT=$2"
        echo "BRENQUIL_TEST_AMQPS_PORT=$3"
        echo "BRENQUIL_TEST_AMQP_SMALL_PORT=$5"
        echo "BRENQUIL_TEST_AMQP_SMALL_MAX_MESSAGE_SIZE=$small_max_message_size"
        echo "BRENQUIL_TEST_AMQPS_PEER_CERT_PORT=$7"
        echo "BRENQUIL_TEST_AMQP_CA=$state/tls/ca.pem"
        echo "BRENQUIL_TEST_AMQP_BAD_CA=$state/tls/bad-ca.pem"
        echo "BRENQUIL_TEST_AMQP_CLIENT_CERT=$state/tls/client.pem"
        echo "BRENQUIL_TEST_AMQP_CLIENT_KEY=$state/tls/client.key"
        echo "BRENQUIL_TEST_AMQP_VHOST=$test_vhost"
        user_lines
        echo "BRENQUIL_TEST_BROKER_MAIN_PID=$(node_pid main)"
        echo "BRENQUIL_TEST_BROKER_SMALL_PID=$(node_pid small)"
        echo "BRENQUIL_TEST_BROKER_EPMD_PID=$(cat "$state/epmd.pid")"
    } >"$1.tmp"
    rm -f "$1.partial"
    mv "$1.tmp" "$1"
    trap - EXIT
    echo "broker nodes ready: main amqp://127.0.0.1:$2 amqps://127.0.0.1:$3," \
        "small amqp://127.0.0.1:$5 amqps://127.0.0.1:$7 (max_message_size" \
        "$small_max_message_size, a client certificate required), folder $state"
}

cluster_setup() { # ENV
    cleanup "$1"
    check_installed "$1"
    trap 'fail_setup "$envfile"' EXIT
    make_state "$1.partial"
    start_watchdog
    make_definitions "$here/queues.json"
    echo '{"queues": [{"name": "q.quorum", "vhost": "/", "durable": true,
      "auto_delete": false, "arguments": {"x-queue-type": "quorum"}}]}' \
        >"$state/quorum.json"
    start_epmd
    tries=0
    while :; do
        set -- "$1" $(ports 6)
        make_node n1 "$2" - "$3" 134217728 yes
        make_node n2 "$4" - "$5" 134217728 no
        make_node n3 "$6" - "$7" 134217728 no
        if (start_all n1 n2 n3) 2>"$state/start.log"; then
            break
        fi
        for node in n1 n2 n3; do stop_node "$node"; done
        tries=$((tries + 1))
        if [ "$tries" -ge 3 ] || ! grep -q -i -E "eaddrinuse|already in use|dist_port_already_used" \
            "$state"/*/log/*.log 2>/dev/null; then
            cat "$state/start.log" >&2
            die "the cluster nodes did not start"
        fi
        rm -rf "$state/n1" "$state/n2" "$state/n3"
    done
    first=$(. "$state/n1/node.vars" && echo "$NODENAME")
    log="$state/cluster.log"
    for node in n2 n3; do
        { ctl "$node" -q stop_app && ctl "$node" -q reset &&
            ctl "$node" -q join_cluster "$first" && ctl "$node" -q start_app &&
            ctl "$node" -q await_startup --timeout 120; } >>"$log" 2>&1 ||
            { cat "$log" >&2 && die "$node could not join $first"; }
    done
    # A quorum queue's members are fixed when it is declared: after the joins.
    ctl n1 -q import_definitions "$state/quorum.json" >>"$log" 2>&1 ||
        { cat "$log" >&2 && die "the quorum queue could not be declared"; }
    {
        cat "$1.partial"
        echo "BRENQUIL_TEST_BROKER_NODES=n1 n2 n3"
        echo "BRENQUIL_TEST_CLUSTER_PORTS=$2 $4 $6"
        echo "BRENQUIL_TEST_CLUSTER_QUEUE=q.quorum"
        user_lines
        for node in n1 n2 n3; do
            echo "BRENQUIL_TEST_CLUSTER_$(echo $node | tr n N)_PID=$(node_pid $node)"
        done
        echo "BRENQUIL_TEST_BROKER_EPMD_PID=$(cat "$state/epmd.pid")"
    } >"$1.tmp"
    rm -f "$1.partial"
    mv "$1.tmp" "$1"
    trap - EXIT
    echo "cluster ready: amqp://127.0.0.1:$2 amqp://127.0.0.1:$4 amqp://127.0.0.1:$6," \
        "folder $state"
}

remove_state() { # stops everything $state names, then removes it
    for pid_file in "$state"/*/pid; do
        [ -f "$pid_file" ] && stop_node "$(basename "$(dirname "$pid_file")")"
    done
    pid=$(cat "$state/epmd.pid" 2>/dev/null || true)
    alive "$pid" && kill -KILL "$pid" 2>/dev/null && wait_gone "$pid"
    pid=$(cat "$state/watchdog.pid" 2>/dev/null || true)
    alive "$pid" && kill -TERM "$pid" 2>/dev/null && wait_gone "$pid"
    rm -rf "$state"
}

# A setup that fails leaves no file for the cleanup to find: it cleans up
# after itself.
fail_setup() { # ENV
    status=$?
    trap - EXIT
    if [ -n "${state:-}" ] && [ -d "$state" ]; then
        remove_state
    fi
    rm -f "$1.partial" "$1.tmp"
    exit "$status"
}

cleanup() { # ENV
    if [ ! -f "$1" ] || [ -n "$(env_get "$1" BRENQUIL_TEST_BROKER_SKIP)" ]; then
        rm -f "$1"
        return 0
    fi
    state=$(env_get "$1" BRENQUIL_TEST_BROKER_DIR)
    # Gone already when the watchdog came first.
    if [ -n "$state" ] && [ -d "$state" ]; then
        remove_state
    fi
    rm -f "$1"
}

update_pid() { # ENV NODE: the env file names the node's current process
    key=BRENQUIL_TEST_BROKER_$(echo "$2" | tr 'a-z' 'A-Z')_PID
    case $2 in n[123]) key=BRENQUIL_TEST_CLUSTER_$(echo "$2" | tr n N)_PID ;; esac
    grep -v "^$key=" "$1" >"$1.tmp" || true
    echo "$key=$(node_pid "$2")" >>"$1.tmp"
    mv "$1.tmp" "$1"
}

command=${1:-}
[ $# -ge 2 ] || die "usage: rabbit.sh setup|cluster-setup|cleanup|kill|stop|start|restart|ctl ENV [NODE] [ARG...]"
envfile=$2
case $command in
setup) setup "$envfile" ;;
cluster-setup) cluster_setup "$envfile" ;;
cleanup) cleanup "$envfile" ;;
kill | stop | start | restart | ctl)
    [ $# -ge 3 ] || die "$command needs a node"
    load_env "$envfile"
    node=$3
    [ -f "$state/$node/node.vars" ] || die "no node $node"
    shift 3
    case $command in
    kill)
        pid=$(node_pid "$node")
        alive "$pid" || die "node $node is not running"
        kill -KILL "$pid"
        wait_gone "$pid"
        ;;
    stop) stop_node "$node" ;;
    start)
        start_node "$node"
        await_node "$node"
        update_pid "$envfile" "$node"
        ;;
    restart)
        require_epmd
        stop_node "$node"
        start_node "$node"
        await_node "$node"
        update_pid "$envfile" "$node"
        ;;
    ctl) ctl "$node" "$@" ;;
    esac
    ;;
*) die "unknown command $command" ;;
esac
