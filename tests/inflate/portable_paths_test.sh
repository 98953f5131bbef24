#!/bin/sh
# Which fast paths the stub links. Built with KARVEX_PORTABLE it holds
# neither the PCLMUL fold of CRC-32 nor inflate's fast loop, so its suite
# ran the portable paths alone; built without, it holds both (the fold on
# x86 only), which shows that the check sees them.
#
#   portable_paths_test.sh NM STUB PORTABLE(0|1) PROCESSOR
set -eu
nm=$1 stub=$2 portable=$3 cpu=$4

syms=$("$nm" -C "$stub")
has() { printf '%s\n' "$syms" | grep -q " $1("; }

fast="inflate_fast"
case $cpu in
  x86_64|amd64|AMD64|i?86|x86) fast="$fast crc32_fold" ;;
esac

status=0
for f in $fast; do
  if [ "$portable" = 1 ] && has "$f"; then
    echo "the portable stub links $f"
    status=1
  elif [ "$portable" = 0 ] && ! has "$f"; then
    echo "the stub does not link $f"
    status=1
  fi
done
exit $status
