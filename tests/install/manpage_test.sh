#!/bin/sh
# The manual page renders without a warning, and every option letter that
# the stub's usage line announces has an entry in it.
set -eu
src=$1
stub=$2
page=$src/man/karvex.1

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}

if ! command -v groff >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing groff-base to check the manual page"
    apt-get install -y -q groff-base >/dev/null 2>&1 ||
        { apt-get update -q >/dev/null 2>&1 && apt-get install -y -q groff-base >/dev/null 2>&1; } || true
fi
if ! command -v groff >/dev/null 2>&1; then
    echo "SKIP: groff is not installed and could not be installed, so the manual page cannot be checked"
    exit 77
fi

for device in ps utf8; do
    warnings=$(groff -ww -man -T"$device" -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff -ww -man -T$device warns: $warnings"
done
if command -v man >/dev/null 2>&1; then
    warnings=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man -l warns: $warnings"
fi

letters=$("$stub" -h | sed -n 's/^Valid options are -\([A-Za-z]*\); modifiers are -\([A-Za-z]*\)\.$/\1\2/p')
[ -n "$letters" ] || fail "the usage line of $stub has changed: $("$stub" -h)"
text=$(groff -man -Tascii -P-cbu "$page")
for letter in $(printf '%s' "${letters}Th" | sed 's/./& /g'); do
    printf '%s\n' "$text" | grep -Eq "^ +-$letter( |,|$)" || fail "the manual page has no entry for -$letter"
done
echo "the manual page renders cleanly and lists the options -$letters, -T and -h"
