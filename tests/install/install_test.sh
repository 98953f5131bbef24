#!/bin/sh
# From the sources alone: build, install into a temporary prefix, pack a
# sample folder with the installed karvex-pack and the stub it finds beside
# itself, run the result in an empty folder, and compare the trees.
set -eu
src=$1
. "$src/tests/install/common.sh"

build "$work/build"
prefix=$work/prefix
"$CMAKE" --install "$work/build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }

for f in bin/karvex-pack lib/karvex/karvex; do
    [ -f "$prefix/$f" ] && [ -x "$prefix/$f" ] || fail "$f is not installed as a program"
done
for f in share/karvex/karvex_pack.py share/man/man1/karvex.1.gz share/doc/karvex/README.md \
    share/doc/karvex/copyright share/doc/karvex/changelog.gz; do
    [ -f "$prefix/$f" ] || fail "$f is not installed"
done
gzip -dc "$prefix/share/man/man1/karvex.1.gz" | cmp -s "$src/man/karvex.1" - ||
    fail "the installed manual page differs"
[ "$(readlink "$prefix/share/man/man1/karvex-pack.1.gz")" = karvex.1.gz ] ||
    fail "karvex-pack.1.gz does not link to karvex.1.gz"
grep -q "^License: Zlib$" "$prefix/share/doc/karvex/copyright" ||
    fail "the copyright file does not name the zlib licence"
stub=$prefix/lib/karvex/karvex
not_stripped "$work/build/karvex" || fail "the built stub has no symbol table to strip"
! not_stripped "$stub" || fail "the installed stub is not stripped"

make_sample "$work/sample"
"$prefix/bin/karvex-pack" "$work/app" "$work/sample" || fail "karvex-pack failed"
size=$(wc -c <"$stub")
head -c "$size" "$work/app" | cmp -s - "$stub" || fail "the result does not begin with the installed stub"
run_in_empty "$work/app" "$work/run"
same_tree "$work/sample" "$work/run"
echo "installed into a prefix; the packed sample unpacked to the same tree"
