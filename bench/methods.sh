#!/bin/sh
# The three methods on this machine's trees, in one command: builds the
# stub, compresses every file of /usr/share/doc, /usr/lib/python3.11 and
# /usr/lib/gcc alone as Deflate 9, LZMA 9e and Zstandard 19 members (and
# the tree as one .tar.xz; all kept once made), then prints the sizes, the
# paired timings (-t of Zstandard against Deflate on one CPU, extraction
# of LZMA on 8 CPUs against xz -dc | tar -x) and the peak memory.
#
#   bench/methods.sh             work files in /tmp/karvex-bench-methods
#   KARVEX_BENCH_DIR=DIR KARVEX_BENCH_RUNS=9 KARVEX_BENCH_CPU=4 bench/methods.sh [TREE ...]
#
# Needs python3-zstandard (Debian's, for /usr/bin/python3) and xz-utils.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=${KARVEX_BENCH_DIR:-/tmp/karvex-bench-methods}
mkdir -p "$work"
cmake -S "$here/.." -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DKARVEX_TESTS=OFF >/dev/null
cmake --build "$work/build" -j "$(nproc 2>/dev/null || echo 4)" --target karvex >/dev/null
/usr/bin/python3 "$here/methods_tree.py" --stub "$work/build/karvex" --work "$work" \
    --runs "${KARVEX_BENCH_RUNS:-7}" --cpu "${KARVEX_BENCH_CPU:-0}" "$@"
