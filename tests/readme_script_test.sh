#!/bin/sh
# The README's examples "in scripts", run as written: the loop of
# brenquil-qm put moves each file that was put and stops at the first that
# was not; the drain tells an empty queue from a failure; brenquil's example
# moves the file when it was put and only then, against a queue that takes
# the message and one that refuses it (puts disabled), where brenquil still
# exits with 0.
set -eu
source=$1
build=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each sh block of the section as example.1.sh, example.2.sh and so on.
awk -v out="$work/example" '/^### In scripts/ { section = 1; next }
     section && /^##/ { exit }
     section && /^```sh$/ { inside = 1; n++; next }
     inside && /^```$/ { inside = 0; next }
     inside { print > (out "." n ".sh") }' "$source/README.md"
[ -f "$work/example.3.sh" ] || { echo "README.md: fewer than three examples in scripts"; exit 1; }
grep -q '^    brenquil-qm put ' "$work/example.1.sh" || { echo "example 1 is no put loop"; exit 1; }
grep -q 'get .* --all --output-dir' "$work/example.2.sh" || { echo "example 2 is no drain"; exit 1; }
grep -q 'MQPUT ended with reason code 0' "$work/example.3.sh" ||
    { echo "example 3 reads no MQPUT line"; exit 1; }
words() { sed -n "s/^ *brenquil-qm $2 \([^ ]*\) \([^ ]*\) .*/\\$3/p" "$work/example.$1.sh"; }
loopManager=$(words 1 put 1)
loopQueue=$(words 1 put 2)
drainManager=$(words 2 get 1)
drainQueue=$(words 2 get 2)
queue=$(sed -n 's/^brenquil .* -q \([^ ]*\) .*/\1/p' "$work/example.3.sh")
manager=$(sed -n 's/^brenquil .* -m \([^ ]*\) .*/\1/p' "$work/example.3.sh")

export PATH="$build:$PATH"
for put in enabled disabled; do
    mkdir "$work/$put" "$work/$put/sent"
    export BRENQUIL_QM_ROOT="$work/$put/qmgrs"
    brenquil-qm create "$manager" >/dev/null
    brenquil-qm define "$manager" "$queue" --put "$put" >/dev/null
    echo "an order" >"$work/$put/order.xml"
    (cd "$work/$put" && file=order.xml && . "$work/example.3.sh") || true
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

# The loop: a.xml and b.xml are put, c.xml cannot be read, d.xml waits.
loop=$work/loop
mkdir -p "$loop/outgoing" "$loop/sent" "$loop/inbox"
export BRENQUIL_QM_ROOT="$loop/qmgrs"
brenquil-qm create "$loopManager" >/dev/null
brenquil-qm create "$drainManager" >/dev/null 2>&1 || true
brenquil-qm define "$loopManager" "$loopQueue" >/dev/null
brenquil-qm define "$drainManager" "$drainQueue" >/dev/null
for name in a b d; do echo "order $name" >"$loop/outgoing/$name.xml"; done
mkdir "$loop/outgoing/c.xml"
(cd "$loop" && . "$work/example.1.sh") 2>"$loop/loop.err"
[ "$(ls "$loop/sent")" = "$(printf 'a.xml\nb.xml')" ] &&
    [ "$(ls "$loop/outgoing")" = "$(printf 'c.xml\nd.xml')" ] &&
    [ "$(brenquil-qm depth "$loopManager" "$loopQueue")" = 2 ] &&
    grep -q '^stopped at outgoing/c.xml: 1$' "$loop/loop.err" ||
    { echo "the put loop did not stop at the first file not put:"; ls -R "$loop"; cat "$loop/loop.err"; exit 1; }

# The drain: two messages, then an empty queue, then a folder that is not there.
brenquil-qm put "$drainManager" "$drainQueue" "$loop/sent/a.xml" "$loop/sent/b.xml"
(cd "$loop" && . "$work/example.2.sh") >"$loop/drain.out" 2>"$loop/drain.err"
[ "$(ls "$loop/inbox" | wc -l)" = 4 ] && [ ! -s "$loop/drain.err" ] &&
    [ "$(brenquil-qm depth "$drainManager" "$drainQueue")" = 0 ] ||
    { echo "the drain did not take both:"; ls "$loop/inbox"; cat "$loop/drain.err"; exit 1; }
(cd "$loop" && . "$work/example.2.sh") >"$loop/drain.out" 2>"$loop/drain.err"
grep -q 'failed' "$loop/drain.err" && { echo "an empty queue taken for a failure"; exit 1; }
brenquil-qm put "$drainManager" "$drainQueue" "$loop/sent/a.xml"
# A file where the folder goes: a missing folder would be made.
rm -r "$loop/inbox" && : >"$loop/inbox"
(cd "$loop" && . "$work/example.2.sh") >"$loop/drain.out" 2>"$loop/drain.err"
grep -q '^the drain failed: 1$' "$loop/drain.err" ||
    { echo "a failed drain not said:"; cat "$loop/drain.err"; exit 1; }
echo "README examples in scripts: the put loop stops at the first failure, the drain tells" \
    "empty from failed, brenquil's example moves only what was put"
