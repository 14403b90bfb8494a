#!/bin/sh
# Runs a session of the README as written, from the source folder, and
# compares its transcript line by line; "..." in an expected line stands for
# anything.  The build folder under test takes the place of build/default.
#
#   readme_session_test.sh SOURCE BUILD [HEADING [FROM=TO]]
#
# HEADING: the README's heading above the session's console block (the short
# session's by default); FROM=TO: text of the commands replaced as they run
# (the broker's URL by a test node's).
set -eu
source=$1
build=$(cd "$2" && pwd)
heading=${3:-## A short session}
replace=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk -v heading="$heading" 'index($0, heading) == 1 { section = 1 }
     section && /^```console$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$source/README.md" >"$work/session"
grep -q '^\$ brenquil ' "$work/session" || { echo "no session under '$heading' in README.md"; exit 1; }

# Each command is echoed as the README shows it, then run with its output.
awk -v build="$build" -v session="$work/session" -v from="${replace%%=*}" \
    -v to="${replace#*=}" '
    /^\$ / {
        printf "sed -n %dp \"%s\"\n", NR, session
        command = substr($0, 3)
        gsub(/\$PWD\/build\/default/, build, command)
        if (from != "" && (at = index(command, from)) > 0)
            command = substr(command, 1, at - 1) to substr(command, at + length(from))
        print command " 2>&1"
    }' "$work/session" >"$work/script"
(cd "$source" && TMPDIR=$work HOME=$work sh "$work/script") >"$work/transcript" 2>&1 || true

awk -v transcript="$work/transcript" '
    function pattern(line,    out) {
        out = line
        gsub(/[][\\^$.*+?(){}|\/]/, "\\\\&", out)
        gsub(/\\\.\\\.\\\./, ".*", out)
        return "^" out "$"
    }
    {
        expected = $0
        if ((getline actual < transcript) <= 0) {
            printf "line %d: the session ends early; expected: %s\n", NR, expected
            bad = 1
            exit
        }
        if (actual != expected && actual !~ pattern(expected)) {
            printf "line %d:\n  README: %s\n  actual: %s\n", NR, expected, actual
            bad = 1
        }
    }
    END {
        if (!bad && (getline actual < transcript) > 0) {
            printf "more output than the README shows: %s\n", actual
            bad = 1
        }
        exit bad
    }' "$work/session" || { echo "--- transcript:"; cat "$work/transcript"; exit 1; }
echo "README session '$heading': $(grep -c '^\$ ' "$work/session") commands, every line as shown"
