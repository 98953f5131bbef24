#!/bin/sh
# The Debian package: cpack -G DEB builds it, it holds the stub, the helper
# and the manual page, and the helper unpacked from it makes a working
# self-extracting file with the stub beside it.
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
echo "$(basename "$deb") holds the stub, the helper and the manual page, and they work"
