#!/bin/sh
# Builds the Debian package, checks its metadata, unpacks it into a scratch
# folder and runs the unpacked tools end to end.
set -eu
build=$1
version=$2
hardened=${3:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The unpacked programs run as installed ones do: a library path of the
# build's (the sanitize preset's) would lend them the build tree's plugin.
unset LD_LIBRARY_PATH

(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"
    exit 1
}
deb="$work/pkg/brenquil_${version}_amd64.deb"
test -f "$deb" || { echo "no $deb"; ls "$work/pkg"; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = brenquil ] || { echo "Package: $(field Package)"; exit 1; }
[ "$(field Version)" = "$version" ] || { echo "Version: $(field Version)"; exit 1; }
[ "$(field Section)" = utils ] || { echo "Section: $(field Section)"; exit 1; }
field Depends | grep -q 'libc6' || { echo "Depends: $(field Depends)"; exit 1; }
field Depends | grep -q 'libstdc++6' || { echo "Depends: $(field Depends)"; exit 1; }
[ "$(field Recommends)" = bash-completion ] || { echo "Recommends: $(field Recommends)"; exit 1; }
[ "$(field Description | grep -c 'one message on an MQ queue')" = 1 ] || { echo "Description: $(field Description)"; exit 1; }

dpkg-deb -x "$deb" "$work/root"
strings "$work/root/usr/bin/brenquil" | grep -qx "$version" || { echo "no version record in brenquil"; exit 1; }
for path in usr/bin/brenquil usr/bin/brenquil-qm usr/share/man/man1/brenquil.1.gz \
    usr/share/man/man1/brenquil-qm.1.gz \
    usr/share/bash-completion/completions/brenquil-qm usr/share/bash-completion/completions/brenquil; do
    test -e "$work/root/$path" || { echo "missing $path"; exit 1; }
done
for path in usr/share/doc/brenquil/copyright usr/share/doc/brenquil/changelog.gz; do
    test -f "$work/root/$path" || { echo "missing $path"; exit 1; }
done
grep -qx 'License: Expat' "$work/root/usr/share/doc/brenquil/copyright" ||
    { echo "copyright names no licence"; exit 1; }
[ "$(gzip -dc "$work/root/usr/share/doc/brenquil/changelog.gz" | head -n 1 | cut -d' ' -f1-2)" = \
    "brenquil ($version)" ] || { echo "changelog does not start with $version"; exit 1; }

# The MQI library sits in a private folder that each program's run path
# reaches from where the program is, so it needs no ldconfig.
library=$(ls "$work"/root/usr/lib/*/brenquil/libbrenquil-mqi.so.1)
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'postinst|postrm|preinst|prerm|triggers|shlibs' &&
    { echo "maintainer scripts in the package"; exit 1; }
for program in brenquil brenquil-qm; do
    runpath=$(readelf -d "$work/root/usr/bin/$program" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')
    # shellcheck disable=SC2016
    folder=$(printf '%s' "$runpath" | sed 's|^\$ORIGIN|'"$work/root/usr/bin"'|')
    [ "$(realpath "$folder")" = "$(dirname "$library")" ] ||
        { echo "$program: run path $runpath misses $(dirname "$library")"; exit 1; }
done
for binary in usr/bin/brenquil usr/bin/brenquil-qm "${library#"$work/root/"}"; do
    readelf -S -W "$work/root/$binary" | grep -qE ' \.comment |\] \.note ' &&
        { echo "$binary keeps the compiler's notes"; exit 1; }
    [ "$hardened" = 0 ] || readelf -d "$work/root/$binary" | grep -q 'BIND_NOW' ||
        { echo "$binary: no bindnow"; exit 1; }
done

export BRENQUIL_QM_ROOT="$work/qmgrs"
bin="$work/root/usr/bin"
"$bin/brenquil-qm" create PKG.QM --default >/dev/null
"$bin/brenquil-qm" define PKG.QM PKG.Q >/dev/null
head -c 70000 /dev/urandom >"$work/input.bin"
"$bin/brenquil" -f "$work/input.bin" -m PKG.QM -q PKG.Q >"$work/put.log"
grep -qx 'MQPUT ended with reason code 0' "$work/put.log" || { cat "$work/put.log"; exit 1; }
"$bin/brenquil-qm" get PKG.QM PKG.Q --output "$work/output.bin" >/dev/null
cmp "$work/input.bin" "$work/output.bin"

# Where the AMQP plugin is packaged, the unpacked brenquil must load it
# from its private folder: a broker definition whose port has no listener
# gives 2538 (host not available), not 2059 (no plugin to be had).
plugin=$(ls "$work"/root/usr/lib/*/brenquil/libbrenquil-amqp.so.1 2>/dev/null || true)
if [ -n "$plugin" ]; then
    mkdir -m 700 "$work/qmgrs/PKG_HUB"
    printf 'name=PKG_HUB\ntype=amqp\nurls=amqp://127.0.0.1:1\n' >"$work/qmgrs/PKG_HUB/qmgr.conf"
    chmod 600 "$work/qmgrs/PKG_HUB/qmgr.conf"
    "$bin/brenquil" -f "$work/input.bin" -m PKG_HUB -q PKG.Q >"$work/hub.log" || true
    grep -qx 'MQCONN ended with cc 2 rc 2538' "$work/hub.log" || { cat "$work/hub.log"; exit 1; }
    # Without its plugin, an installation names the library it could not
    # load and why, and waiting will not bring it (status 1, not 75).
    rm "$plugin"
    status=0
    "$bin/brenquil-qm" put PKG_HUB PKG.Q "$work/input.bin" 2>"$work/unplugged.err" || status=$?
    grep -q "2059 MQRC_Q_MGR_NOT_AVAILABLE: the provider of managers of type amqp cannot be loaded: .*libbrenquil-amqp.so.1: cannot open shared object file" \
        "$work/unplugged.err" && [ "$status" = 1 ] ||
        { echo "without its plugin, status $status:"; cat "$work/unplugged.err"; exit 1; }
fi
echo "package $deb: metadata, files and an end-to-end put all good"
