#!/bin/sh
# demo_test.sh STORE_ZIP STUB SAMPLE: the demo's steps in a scratch folder;
# the tree that comes back (below the folder's own name) must be
# SAMPLE's, byte for byte.
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$1" "$work/sample.zip" "$3"
cat "$2" "$work/sample.zip" >"$work/installer"
chmod +x "$work/installer"
mkdir "$work/run"
cd "$work/run"
../installer -tqq
../installer -qq
diff -r "$3" "$work/run/$(basename "$3")"
