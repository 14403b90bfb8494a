#!/bin/sh
# The README's example "in scripts" moves the file when it was put and only
# then: run as written against a queue that takes the message and one that
# refuses it (puts disabled), where brenquil still exits with 0.
set -eu
source=$1
build=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '/^### In scripts/ { section = 1 }
     section && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$source/README.md" >"$work/example.sh"
grep -q 'MQPUT ended with reason code 0' "$work/example.sh" || { echo "no example in README.md"; exit 1; }
queue=$(sed -n 's/^brenquil .* -q \([^ ]*\) .*/\1/p' "$work/example.sh")
manager=$(sed -n 's/^brenquil .* -m \([^ ]*\) .*/\1/p' "$work/example.sh")

export PATH="$build:$PATH"
for put in enabled disabled; do
    mkdir "$work/$put" "$work/$put/sent"
    export BRENQUIL_QM_ROOT="$work/$put/qmgrs"
    brenquil-qm create "$manager" >/dev/null
    brenquil-qm define "$manager" "$queue" --put "$put" >/dev/null
    echo "an order" >"$work/$put/order.xml"
    (cd "$work/$put" && file=order.xml && . "$work/example.sh") || true
    status=0
    (cd "$work/$put" && brenquil -f order.xml -m "$manager" -q "$queue" >/dev/null) || status=$?
    case $put in
    enabled) [ -f "$work/$put/sent/order.xml" ] && [ ! -e "$work/$put/order.xml" ] ||
        { echo "put $put: the file was not moved"; cat "$work/$put/put.log"; exit 1; } ;;
    disabled)
        [ -f "$work/$put/order.xml" ] && [ ! -e "$work/$put/sent/order.xml" ] ||
            { echo "put $put: the file was moved"; cat "$work/$put/put.log"; exit 1; }
        [ "$status" = 0 ] || { echo "a refused put exits with $status, not 0"; exit 1; } ;;
    esac
done
echo "README example in scripts: moved when put, kept when refused"
