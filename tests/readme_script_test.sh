#!/bin/sh
# The README's examples "in scripts", run as written: the file-drop loop of
# brenquil-qm put moves each file that was put and stops at the first that
# was not, never sends a file its writer has not renamed into place, and
# keeps an empty one; the drain tells an empty queue from a failure; the
# following drain takes messages as they come and ends on SIGTERM with
# status 0; brenquil's example moves the file when it was put and only
# then, against a queue that takes the message and one that refuses it
# (puts disabled), where brenquil still exits with 0.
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
[ -f "$work/example.6.sh" ] || { echo "README.md: fewer than six examples in scripts"; exit 1; }
grep -q '^    brenquil-qm put ' "$work/example.1.sh" || { echo "example 1 is no put loop"; exit 1; }
grep -q '^cp .* && mv ' "$work/example.2.sh" || { echo "example 2 is no writer"; exit 1; }
grep -q 'get .* --all --output-dir' "$work/example.3.sh" || { echo "example 3 is no drain"; exit 1; }
grep -q 'get .* --all --follow' "$work/example.4.sh" ||
    { echo "example 4 is no following drain"; exit 1; }
grep -q '^kill -TERM ' "$work/example.5.sh" || { echo "example 5 stops no drain"; exit 1; }
grep -q 'MQPUT ended with reason code 0' "$work/example.6.sh" ||
    { echo "example 6 reads no MQPUT line"; exit 1; }
grep -q 'put .* --file-name-property' "$work/example.7.sh" &&
    grep -q 'get .* --output-dir .* --file-name-property' "$work/example.7.sh" ||
    { echo "example 7 carries no file name"; exit 1; }
words() { sed -n "s/^ *brenquil-qm $2 \([^ ]*\) \([^ ]*\) .*/\\$3/p" "$work/example.$1.sh"; }
loopManager=$(words 1 put 1)
loopQueue=$(words 1 put 2)
drainManager=$(words 3 get 1)
drainQueue=$(words 3 get 2)
queue=$(sed -n 's/^brenquil .* -q \([^ ]*\) .*/\1/p' "$work/example.6.sh")
manager=$(sed -n 's/^brenquil .* -m \([^ ]*\) .*/\1/p' "$work/example.6.sh")

export PATH="$build:$PATH"
for put in enabled disabled; do
    mkdir "$work/$put" "$work/$put/sent"
    export BRENQUIL_QM_ROOT="$work/$put/qmgrs"
    brenquil-qm create "$manager" >/dev/null
    brenquil-qm define "$manager" "$queue" --put "$put" >/dev/null
    echo "an order" >"$work/$put/order.xml"
    (cd "$work/$put" && file=order.xml && . "$work/example.6.sh") || true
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

# The loop: a.xml and b.xml are put, c.xml is still being written under
# its temporary name, e.xml is empty (written in place, not yet filled),
# f.xml waits.
loop=$work/loop
mkdir -p "$loop/outgoing" "$loop/sent" "$loop/inbox"
export BRENQUIL_QM_ROOT="$loop/qmgrs"
brenquil-qm create "$loopManager" >/dev/null
brenquil-qm create "$drainManager" >/dev/null 2>&1 || true
brenquil-qm define "$loopManager" "$loopQueue" >/dev/null
brenquil-qm define "$drainManager" "$drainQueue" >/dev/null
for name in a b f; do echo "order $name" >"$loop/outgoing/$name.xml"; done
printf '<order id="c">' >"$loop/outgoing/.order.xml.tmp"
: >"$loop/outgoing/e.xml"
(cd "$loop" && . "$work/example.1.sh") 2>"$loop/loop.err"
[ "$(ls "$loop/sent")" = "$(printf 'a.xml\nb.xml')" ] &&
    [ "$(ls "$loop/outgoing")" = "$(printf 'e.xml\nf.xml')" ] &&
    [ "$(brenquil-qm depth "$loopManager" "$loopQueue")" = 2 ] &&
    grep -q '^stopped at outgoing/e.xml: 1$' "$loop/loop.err" ||
    { echo "the put loop did not stop at the empty file:"; ls -RA "$loop"; cat "$loop/loop.err"; exit 1; }
# The writer finishes c and renames it as the README does; e is filled and
# the loop runs again, from cron.
printf '<item/></order>\n' >>"$loop/outgoing/.order.xml.tmp"
rm "$loop/outgoing/e.xml"
(cd "$loop" && printf '<order id="c"><item/></order>\n' >order.xml && . "$work/example.2.sh")
(cd "$loop" && . "$work/example.1.sh") 2>"$loop/loop.err"
[ "$(ls -A "$loop/outgoing")" = "" ] && [ "$(brenquil-qm depth "$loopManager" "$loopQueue")" = 4 ] &&
    [ ! -s "$loop/loop.err" ] ||
    { echo "the second run did not put the renamed file:"; ls -RA "$loop"; cat "$loop/loop.err"; exit 1; }
for i in 1 2 3; do brenquil-qm get "$loopManager" "$loopQueue" -o /dev/null >/dev/null; done
[ "$(brenquil-qm get "$loopManager" "$loopQueue" -o -)" = '<order id="c"><item/></order>' ] ||
    { echo "the renamed file was not put whole"; exit 1; }
# The loop over an empty folder puts nothing and says nothing.
(cd "$loop" && . "$work/example.1.sh") 2>"$loop/loop.err"
[ ! -s "$loop/loop.err" ] || { echo "an empty folder made the loop fail:"; cat "$loop/loop.err"; exit 1; }

# The drain: two messages, then an empty queue, then a folder that is not there.
brenquil-qm put "$drainManager" "$drainQueue" "$loop/sent/a.xml" "$loop/sent/b.xml"
(cd "$loop" && . "$work/example.3.sh") >"$loop/drain.out" 2>"$loop/drain.err"
[ "$(ls "$loop/inbox" | wc -l)" = 4 ] && [ ! -s "$loop/drain.err" ] &&
    [ "$(brenquil-qm depth "$drainManager" "$drainQueue")" = 0 ] ||
    { echo "the drain did not take both:"; ls "$loop/inbox"; cat "$loop/drain.err"; exit 1; }
(cd "$loop" && . "$work/example.3.sh") >"$loop/drain.out" 2>"$loop/drain.err"
grep -q 'failed' "$loop/drain.err" && { echo "an empty queue taken for a failure"; exit 1; }
brenquil-qm put "$drainManager" "$drainQueue" "$loop/sent/a.xml"
# A file where the folder goes: a missing folder would be made.
rm -r "$loop/inbox" && : >"$loop/inbox"
(cd "$loop" && . "$work/example.3.sh") >"$loop/drain.out" 2>"$loop/drain.err"
grep -q '^the drain failed: 1$' "$loop/drain.err" ||
    { echo "a failed drain not said:"; cat "$loop/drain.err"; exit 1; }

# The following drain, started as written in this shell (so that its
# wait is this shell's): two messages as it runs, then SIGTERM.
rm -f "$loop/inbox"
mkdir "$loop/inbox"
brenquil-qm clear "$drainManager" "$drainQueue" >/dev/null
cd "$loop"
. "$work/example.4.sh" 2>"$loop/follow.err"
cd - >/dev/null
brenquil-qm put "$drainManager" "$drainQueue" "$loop/sent/a.xml"
brenquil-qm put "$drainManager" "$drainQueue" "$loop/sent/b.xml"
tries=0
until [ "$(cat "$loop/inbox.log" 2>/dev/null | wc -l)" -ge 2 ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 1000 ] || { echo "the following drain took nothing"; cat "$loop/follow.err"; exit 1; }
    sleep 0.01
done
status=0
. "$work/example.5.sh" || status=$?
[ "$status" = 0 ] && [ "$(ls "$loop/inbox" | wc -l)" = 4 ] &&
    [ "$(brenquil-qm depth "$drainManager" "$drainQueue")" = 0 ] &&
    grep -q '^brenquil-qm: stopped by SIGTERM after 2 messages$' "$loop/follow.err" ||
    { echo "the following drain did not end well: $status"; ls "$loop/inbox"; cat "$loop/follow.err"; exit 1; }
for file in $(sed -n 's/.*"File":"\([^"]*\)".*/\1/p' "$loop/inbox.log"); do
    [ -f "$loop/$file" ] || { echo "inbox.log names $file, which is not there"; exit 1; }
done
# The names carried: each file comes back under its own name, and a name
# taken in the inbox keeps the one there.
named=$work/named
mkdir -p "$named/outgoing" "$named/inbox"
export BRENQUIL_QM_ROOT="$named/qmgrs"
namedManager=$(words 7 put 1)
namedQueue=$(words 7 put 2)
brenquil-qm create "$namedManager" >/dev/null
brenquil-qm define "$namedManager" "$namedQueue" >/dev/null
echo "order a" >"$named/outgoing/a.xml"
echo "order 17" >"$named/outgoing/order 17.xml"
echo "order t" >"$named/outgoing/taken.xml"
echo "there before" >"$named/inbox/taken.xml"
(cd "$named" && . "$work/example.7.sh") >"$named/out" 2>"$named/err"
[ "$(cat "$named/inbox/a.xml")" = "order a" ] &&
    [ "$(cat "$named/inbox/order 17.xml")" = "order 17" ] &&
    [ "$(cat "$named/inbox/taken.xml")" = "there before" ] &&
    [ "$(ls "$named/inbox" | grep -c '^000000000001-.*[0-9a-f]$')" = 1 ] &&
    [ "$(ls "$named/inbox" | wc -l)" = 7 ] && [ ! -s "$named/err" ] ||
    { echo "the names were not carried:"; ls -A "$named/inbox"; cat "$named/err"; exit 1; }
echo "README examples in scripts: the file-drop loop stops at the first failure and sends" \
    "only renamed files, the drain tells empty from failed, the following drain ends on" \
    "SIGTERM, brenquil's example moves only what was put, file names are carried"
