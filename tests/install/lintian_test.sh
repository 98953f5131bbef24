#!/bin/sh
# Debian's package checker has nothing to say of the package: no error and
# no warning (its notes for information are not asked for).
set -eu
src=$1
. "$src/tests/install/common.sh"

command -v lintian >/dev/null 2>&1 || skip "lintian is not installed (apt-get install lintian)"
command -v dpkg-deb >/dev/null 2>&1 || skip "dpkg-deb is not installed, so no Debian package can be built here"

deb=$(build_deb)
# Its remark on running as root goes to standard error; the findings to
# standard output.
status=0
lintian --fail-on error,warning "$deb" >"$work/lintian.out" 2>"$work/lintian.err" || status=$?
if [ "$status" -ne 0 ] || grep -q '^[EW]: ' "$work/lintian.out"; then
    cat "$work/lintian.out" "$work/lintian.err" >&2
    fail "lintian finds fault with $(basename "$deb") (status $status)"
fi
echo "lintian reports nothing on $(basename "$deb")"
