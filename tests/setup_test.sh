#!/bin/sh
# tools/setup run as a user other than root, against stand-ins for id,
# dpkg-query, apt-get and cmake: it installs nothing, names what is missing
# in the one apt-get line for root, and goes on to the build only when
# nothing is.
set -eu
setup=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/id" <<'EOF'
#!/bin/sh
echo 1000
EOF
# Installed unless named in MISSING; called as dpkg-query -W -f=FORMAT PACKAGE.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
for package; do :; done
case " $MISSING " in *" $package "*) exit 1 ;; esac
echo installed
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$LOG"
exit 1
EOF
cat >"$work/bin/cmake" <<'EOF'
#!/bin/sh
echo "cmake $*" >>"$LOG"
exit "${CMAKE_STATUS:-0}"
EOF
# npm ci of rhea, apart from the rest: a PATH may lack it.
mkdir "$work/npm"
cat >"$work/npm/npm" <<'EOF'
#!/bin/sh
echo "npm $*" >>"$LOG"
exit "${NPM_STATUS:-0}"
EOF
chmod 755 "$work/bin/"* "$work/npm/npm"
# This machine's own tools but npm and Node, as on a fresh Debian 12.
mkdir "$work/no-npm"
for tool in /usr/bin/*; do
    case ${tool##*/} in npm | npx | node | nodejs) ;; *) ln -s "$tool" "$work/no-npm/" ;; esac
done
tools="$work/npm:$PATH"
npm_status=0

failures=0
# check ARGUMENTS MISSING CMAKE_STATUS STATUS RUN MESSAGE: the status, what
# ran (the log, its lines joined by "; "), and the last line of standard
# error.  $tools is the PATH after the stand-ins, $npm_status npm's status.
check() {
    : >"$work/log"
    status=0
    # shellcheck disable=SC2086
    PATH="$work/bin:$tools" LOG="$work/log" MISSING=$2 CMAKE_STATUS=$3 NPM_STATUS=$npm_status \
        sh "$setup" $1 >"$work/out" 2>"$work/err" || status=$?
    ran=$(sed ':a;N;$!ba;s/\n/; /g' "$work/log")
    said=$(tail -n 1 "$work/err")
    if [ "$status" != "$4" ] || [ "$ran" != "$5" ] || [ "$said" != "$6" ]; then
        echo "tools/setup $1 (missing: $2): status $status, ran '$ran', said '$said'"
        echo "  expected status $4, ran '$5', said '$6'"
        failures=$((failures + 1))
    fi
}

rhea="npm ci --no-audit --no-fund --ignore-scripts"
check demo "" 0 0 "cmake --workflow --preset demo" ""
check test "" 0 0 "$rhea; cmake --workflow --preset default" ""
check test "" 3 3 "$rhea; cmake --workflow --preset default" ""
# Without the npm registry the tests still run, and rhea's cases skip.
npm_status=1
check test "" 0 0 "$rhea; cmake --workflow --preset default" \
    "tools/setup: rhea could not be installed from the npm registry: the interop tests skip its cases"
npm_status=0
# A test package is no concern of the demo's.
check demo "lintian" 0 0 "cmake --workflow --preset demo" ""
check demo "lintian cmake" 0 1 "" "apt-get install --no-install-recommends cmake"
check test "lintian g++ cmake" 0 1 "" \
    "apt-get install --no-install-recommends cmake g++ lintian"
check "packages checks" "clang-tidy" 0 1 "" \
    "apt-get install --no-install-recommends clang-tidy"
check "packages build" "" 0 0 "" ""
# Debian's Node and npm, for rhea, only where there is no npm: one of
# another source is kept (Debian's npm would clash with it).
check "packages interop" "npm nodejs" 0 1 "" \
    "apt-get install --no-install-recommends nodejs npm"
check test "npm nodejs" 0 0 "$rhea; cmake --workflow --preset default" ""
tools="$work/no-npm"
check test "npm nodejs" 0 1 "" "apt-get install --no-install-recommends nodejs npm"
check rhea "npm nodejs" 0 1 "" "apt-get install --no-install-recommends nodejs npm"
tools="$work/npm:$PATH"
# rhea alone: no other package, no build.
check rhea "lintian g++ cmake" 0 0 "$rhea" ""
check rhea "npm nodejs" 0 0 "$rhea" ""
check "rhea now" "" 0 2 "" "usage: sh tools/setup demo | test | rhea | packages GROUP... | list GROUP..."
check "demo now" "" 0 2 "" "usage: sh tools/setup demo | test | rhea | packages GROUP... | list GROUP..."
check "" "" 0 2 "" "usage: sh tools/setup demo | test | rhea | packages GROUP... | list GROUP..."
check "packages nothing" "" 0 2 "" "tools/setup: no group nothing in tools/debian-packages"

# The README's set-up section names the packages each command installs:
# the very lists of tools/debian-packages.
source=$(dirname "$setup")/..
group() { # GROUP
    awk -v group="$1:" '$1 == group { on = 1; next } /^[a-z]+:$/ { on = 0 }
        on && NF && !/^#/ { print $1 }' "$source/tools/debian-packages" | sort | tr '\n' ' '
}
named() { # the backquoted list after WORDS in the set-up section
    sed -n '/^## Set-up/,/^## /p' "$source/README.md" | tr '\n' ' ' |
        sed -n "s/.*$1: \`\([^\`]*\)\`.*/\1/p" | tr ' ' '\n' | grep . | sort | tr '\n' ' '
}
for pair in "build:what the build needs" "test:what the tests need"; do
    listed=$(group "${pair%%:*}")
    shown=$(named "${pair#*:}")
    if [ "$listed" != "$shown" ]; then
        echo "README.md names '$shown' for ${pair%%:*}; tools/debian-packages has '$listed'"
        failures=$((failures + 1))
    fi
done
[ "$failures" = 0 ]
