#!/bin/sh
# The one-minute example of README.md, run as it stands there: its commands
# run in one shell, in a folder laid out like the repository with the built
# stub as build/karvex, and the transcript must match the README's block
# line by line (trailing blanks aside, which the progress lines pad with).
set -eu
src=$1
stub=$2
. "$src/tests/install/common.sh"

awk '/readme_test\.sh/ { marked = 1; next }
     marked && /^```console$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$src/README.md" >"$work/block"
grep -q '^\$ ' "$work/block" || fail "README.md has no example block marked for this test"

repo=$work/repo
mkdir -p "$repo/build"
ln -s "$src/tools" "$repo/tools"
ln -s "$src/demo" "$repo/demo"
cp "$stub" "$repo/build/karvex"

# One file per command, so that no quoting is lost on the way.
awk -v dir="$work" '/^\$ / { n++; f = sprintf("%s/cmd.%03d", dir, n); print substr($0, 3) > f; close(f) }' \
    "$work/block"
(
    set +e
    cd "$repo"
    for cmd in "$work"/cmd.*; do
        line=$(cat "$cmd")
        printf '$ %s\n' "$line"
        eval "$line" </dev/null 2>&1
    done
) >"$work/transcript" 2>&1

sed 's/[[:space:]]*$//' "$work/block" >"$work/want"
sed 's/[[:space:]]*$//' "$work/transcript" >"$work/got"
diff "$work/want" "$work/got" >&2 || fail "the README example no longer shows what it does"
echo "the README example shows what it does"
