#!/bin/sh
# Installs the Debian package on this machine with dpkg, runs the installed
# tools and the manual page, removes the package and checks that nothing of
# it is left.  It changes the whole machine: runs share one lock, and a
# brenquil package that this test did not install is never touched.
set -eu
build=$1
version=$2
[ "$(id -u)" = 0 ] || { echo "skipped: installing a package needs root"; exit 77; }
for tool in dpkg flock man; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: no $tool on this machine"; exit 77; }
done
completion_loader=/usr/share/bash-completion/bash_completion
[ -f "$completion_loader" ] || { echo "skipped: no bash-completion on this machine"; exit 77; }

[ -d /run/lock ] || { echo "skipped: no /run/lock for the lock that runs share"; exit 77; }
lock=/run/lock/brenquil-install-test.lock
# Says that the package in dpkg's database was put there by this test, so
# that a run killed before it could remove it does not block later runs.
marker=/run/lock/brenquil-install-test.installed
exec 9>>"$lock"
flock -w 600 9 || { echo "another run held $lock for 10 minutes"; exit 1; }

state() { dpkg-query -W -f='${db:Status-Status}' brenquil 2>/dev/null || true; }
ours() { [ -f "$marker" ] && [ ! -L "$marker" ] && [ -O "$marker" ]; }
if [ -n "$(state)" ] && [ "$(state)" != not-installed ]; then
    if ours; then
        dpkg -r brenquil >/dev/null
    else
        echo "skipped: a brenquil package this test did not install is there ($(state))"
        exit 77
    fi
fi
rm -f "$marker"

work=$(mktemp -d)
cleanup() {
    if ours; then
        dpkg -r brenquil >/dev/null 2>&1 || dpkg -P brenquil >/dev/null 2>&1 || true
        [ -n "$(state)" ] && [ "$(state)" != not-installed ] || rm -f "$marker"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"
    exit 1
}
deb="$work/pkg/brenquil_${version}_amd64.deb"
dpkg-deb -c "$deb" | awk '{ print substr($6, 2) }' >"$work/contents"

echo "$$" >"$marker"
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
[ "$(state)" = installed ] || { echo "after dpkg -i the package is '$(state)'"; exit 1; }

# The private library is reached through the programs' run path alone.
ldconfig -p | grep -q libbrenquil && { echo "libbrenquil is on the system's library path"; exit 1; }
for program in brenquil brenquil-qm; do
    runpath=$(readelf -d "/usr/bin/$program" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
    # shellcheck disable=SC2016
    folder=$(realpath -e "$(printf '%s' "$runpath" | sed 's|^\$ORIGIN|/usr/bin|')") ||
        { echo "$program: run path $runpath reaches no folder"; exit 1; }
    readelf -d "$folder/libbrenquil-mqi.so.1" | grep -q 'Library soname: \[libbrenquil-mqi.so.1\]' ||
        { echo "$program: no libbrenquil-mqi.so.1 in $folder"; exit 1; }
done

export BRENQUIL_QM_ROOT="$work/qmgrs"
/usr/bin/brenquil-qm create INST.QM --default >/dev/null
/usr/bin/brenquil-qm define INST.QM INST.Q >/dev/null
head -c 100000 /dev/urandom >"$work/input.bin"
/usr/bin/brenquil -f "$work/input.bin" -m '' -q INST.Q -s >"$work/put.log"
grep -qx 'MQPUT ended with reason code 0' "$work/put.log" || { cat "$work/put.log"; exit 1; }
[ "$(/usr/bin/brenquil-qm depth INST.QM INST.Q)" = 1 ] || { echo "depth is not 1"; exit 1; }
/usr/bin/brenquil-qm get INST.QM INST.Q --output "$work/output.bin" >/dev/null
cmp "$work/input.bin" "$work/output.bin"

# bash completes the installed brenquil-qm from where bash-completion looks.
if command -v bash >/dev/null 2>&1; then
    # shellcheck disable=SC2016
    offered=$(PATH=/usr/bin:$PATH bash -c '. /usr/share/bash-completion/completions/brenquil-qm &&
        COMP_WORDS=(brenquil-qm browse "") COMP_CWORD=2 && _brenquil_qm &&
        printf "%s\n" "${COMPREPLY[@]}"')
    [ "$offered" = INST.QM ] || { echo "bash completes 'brenquil-qm browse' with: $offered"; exit 1; }
fi
# bash-completion finds both by the command's name when first asked (its
# loader returns 124 when it loaded one).
# shellcheck disable=SC2016
offered=$(PATH=/usr/bin:$PATH bash -c '. "$1"; _completion_loader brenquil-qm;
    _completion_loader brenquil; complete -p brenquil-qm brenquil &&
    COMP_WORDS=(brenquil -m INST.QM -q "") COMP_CWORD=4 && _brenquil &&
    printf "%s\n" "${COMPREPLY[@]}"' sh "$completion_loader" 2>&1) || true
[ "$offered" = "complete -F _brenquil_qm brenquil-qm
complete -F _brenquil brenquil
INST.Q" ] || { echo "bash-completion loads and completes: $offered"; exit 1; }

page=$(LC_ALL=C man -P cat brenquil 2>"$work/man.err") ||
    { cat "$work/man.err"; exit 1; }
printf '%s\n' "$page" | grep -q '^NAME' || { echo "man brenquil shows no NAME"; exit 1; }
printf '%s\n' "$page" | grep -q 'brenquil  *-  *put  *the  *whole  *content' ||
    { printf '%s\n' "$page" | head; exit 1; }
man -w brenquil-qm | grep -qx /usr/share/man/man1/brenquil-qm.1.gz ||
    { echo "man finds no brenquil-qm page"; exit 1; }

dpkg -r brenquil >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
[ -z "$(state)" ] || [ "$(state)" = not-installed ] ||
    { echo "after dpkg -r the package is '$(state)'"; exit 1; }
dpkg -s brenquil >/dev/null 2>&1 && { echo "dpkg -s still knows brenquil"; exit 1; }
dpkg -L brenquil >/dev/null 2>&1 && { echo "dpkg -L still lists brenquil"; exit 1; }
rm -f "$marker"
left=0
while read -r path; do
    case $path in
    */) # A folder of its own must go; shared ones such as /usr/bin stay.
        case $path in
        */brenquil/) [ ! -e "$path" ] || { echo "left behind: $path"; left=1; } ;;
        esac ;;
    *) [ ! -e "$path" ] && [ ! -L "$path" ] || { echo "left behind: $path"; left=1; } ;;
    esac
done <"$work/contents"
[ "$left" = 0 ]
echo "installed $deb, ran the tools and man from /usr, removed it without a trace"
