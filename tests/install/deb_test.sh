#!/bin/sh
# The Debian package: cpack -G DEB builds it, it holds the stub, the helper
# and the manual page, and the helper unpacked from it makes a working
# self-extracting file with the stub beside it. It also holds a static stub
# for each other processor whose cross compiler is here; installed, the
# aarch64 one makes a file that unpacks under qemu-user. Without the cross
# compilers the test ends skipped once the rest has passed.
set -eu
src=$1
. "$src/tests/install/common.sh"

command -v dpkg-deb >/dev/null 2>&1 || skip "dpkg-deb is not installed, so no Debian package can be read here"

deb=$(build_deb)

dpkg-deb -c "$deb" >"$work/contents"
for f in usr/bin/karvex-pack usr/lib/karvex/karvex; do
    grep -q "^-rwxr-xr-x .* \./$f\$" "$work/contents" || { cat "$work/contents" >&2; fail "the package lacks the program $f"; }
done
for f in usr/share/man/man1/karvex.1.gz usr/share/karvex/karvex_pack.py \
    usr/share/doc/karvex/copyright usr/share/doc/karvex/changelog.gz; do
    grep -q "^-rw-r--r-- .* \./$f\$" "$work/contents" || { cat "$work/contents" >&2; fail "the package lacks $f"; }
done
grep -q "^lrwxrwxrwx .* \./usr/share/man/man1/karvex-pack.1.gz -> karvex.1.gz\$" "$work/contents" ||
    { cat "$work/contents" >&2; fail "the package lacks the manual-page link karvex-pack.1.gz"; }

part() { sed -n "s/^#define KARVEX_VERSION_$1 \([0-9]*\)$/\1/p" "$src/src/front/version.h"; }
version=$(part MAJOR).$(part MINOR).$(part PATCH)
[ "$(dpkg-deb -f "$deb" Package)" = karvex ] || fail "the package is not named karvex"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in *python3*) ;; *) fail "the package does not depend on python3: $depends" ;; esac
case $depends in *libc6*) ;; *) fail "the package does not depend on the C library: $depends" ;; esac

dpkg-deb -x "$deb" "$work/root"
! not_stripped "$work/root/usr/lib/karvex/karvex" || fail "the packaged stub is not stripped"
make_sample "$work/sample"
"$work/root/usr/bin/karvex-pack" "$work/app" "$work/sample" || fail "the packaged karvex-pack failed"
run_in_empty "$work/app" "$work/run"
same_tree "$work/sample" "$work/run"

# The stubs for other processors, each a static, stripped program for its
# machine (as readelf names it).
native=$(uname -m)
case $native in i?86) native=i686 ;; arm64 | armv8*) native=aarch64 ;; arm*) native=armhf ;; esac
missing=""
for pair in aarch64:AArch64 armhf:ARM riscv64:RISC-V s390x:"IBM S/390" i686:"Intel 80386"; do
    arch=${pair%%:*}
    machine=${pair#*:}
    [ "$arch" != "$native" ] || continue
    triplet=$(sed -n 's/^set(KARVEX_TRIPLET \(.*\))$/\1/p' "$src/cmake/toolchains/$arch.cmake")
    if ! command -v "$triplet-g++" >/dev/null 2>&1; then
        missing="$missing $arch"
        continue
    fi
    f=usr/lib/karvex/$arch/karvex
    grep -q "^-rwxr-xr-x .* \./$f\$" "$work/contents" || { cat "$work/contents" >&2; fail "the package lacks the $arch stub $f"; }
    readelf -h "$work/root/$f" | grep -q "Machine: *$machine\$" ||
        fail "$f is not a program for $machine: $(readelf -h "$work/root/$f" | grep Machine)"
    ! readelf -lW "$work/root/$f" | grep -q INTERP || fail "$f is not static"
    ! not_stripped "$work/root/$f" || fail "$f is not stripped"
done
if [ -n "$missing" ]; then
    echo "SKIP: no cross compiler for$missing here, so the package's stubs for them were not checked"
    exit 77
fi

# Installed (dpkg into a root of its own when it may), karvex-pack --arch
# aarch64 takes the aarch64 stub, and the result unpacks under qemu-user.
command -v qemu-aarch64-static >/dev/null 2>&1 ||
    { echo "SKIP: qemu-aarch64-static is not installed, so the aarch64 stub was not run"; exit 77; }
installed=$work/installed
if [ "$(id -u)" = 0 ]; then
    mkdir -p "$installed/var/lib/dpkg/info" "$installed/var/lib/dpkg/updates"
    : >"$installed/var/lib/dpkg/status"
    dpkg --root="$installed" --force-depends --log=/dev/null -i "$deb" >"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log" >&2; fail "dpkg could not install $(basename "$deb")"; }
else
    dpkg-deb -x "$deb" "$installed"
fi
stub=$installed/usr/lib/karvex/aarch64/karvex
"$installed/usr/bin/karvex-pack" --arch aarch64 "$work/app-aarch64" "$work/sample" >"$work/pack.log" 2>&1 ||
    { cat "$work/pack.log" >&2; fail "karvex-pack --arch aarch64 failed"; }
head -c "$(wc -c <"$stub")" "$work/app-aarch64" | cmp -s - "$stub" ||
    fail "the --arch aarch64 result does not begin with the installed aarch64 stub"
run_in_empty qemu-aarch64-static "$work/run-aarch64" "$work/app-aarch64"
same_tree "$work/sample" "$work/run-aarch64"
echo "$(basename "$deb") holds the stub, the helper, the manual page and the stubs for other processors, and they work"
