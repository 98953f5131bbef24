#!/bin/sh
# The portable build: with KARVEX_STATIC the stub needs neither a C library
# nor a program loader on the machine that runs a self-extracting file.
set -eu
src=$1
. "$src/tests/install/common.sh"

build "$work/build" -DKARVEX_STATIC=ON
stub=$work/build/karvex

if ldd "$stub" >"$work/ldd" 2>&1; then
    cat "$work/ldd" >&2
    fail "ldd finds shared libraries in the static stub"
fi
grep -q 'not a dynamic executable' "$work/ldd" || { cat "$work/ldd" >&2; fail "ldd does not call the stub static"; }
readelf -lW "$stub" >"$work/headers"
! grep -q INTERP "$work/headers" || fail "the static stub asks for a program loader"
! readelf -d "$stub" | grep -q NEEDED || fail "the static stub needs shared libraries"
if command -v file >/dev/null 2>&1; then
    file -b "$stub" | grep -q 'statically linked\|static-pie linked' ||
        fail "file does not call the stub static: $(file -b "$stub")"
fi

make_sample "$work/sample"
sh "$src/tools/karvex-pack" --stub "$stub" "$work/app" "$work/sample" || fail "karvex-pack failed"
run_in_empty "$work/app" "$work/run"
same_tree "$work/sample" "$work/run"

# In a root that holds nothing but the self-extracting file.
if [ "$(id -u)" = 0 ] && command -v chroot >/dev/null 2>&1; then
    mkdir "$work/jail"
    cp "$work/app" "$work/jail/app"
    chroot "$work/jail" /app -qq >"$work/jail.log" 2>&1 || { cat "$work/jail.log" >&2; fail "the static stub did not run in an empty root"; }
    rm "$work/jail/app"
    same_tree "$work/sample" "$work/jail"
    echo "the static stub unpacked the sample in an empty root"
else
    echo "not root: the run in an empty root is left out"
fi
echo "the static stub is static and unpacks the sample"
