#!/bin/sh
# The LZMA decoder's benchmark, in one command: builds karvex's decoder and
# the liblzma baseline, builds (or reuses) the archive of this machine's
# trees, each file an LZMA member of its own, and prints the timings on one
# CPU, the ratios and the peak memory.
#
#   bench/lzma.sh                work files in /tmp/karvex-bench
#   KARVEX_BENCH_DIR=DIR KARVEX_BENCH_RUNS=9 KARVEX_BENCH_CPU=2 bench/lzma.sh [TREE ...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=${KARVEX_BENCH_DIR:-/tmp/karvex-bench}
runs=${KARVEX_BENCH_RUNS:-7}
cpu=${KARVEX_BENCH_CPU:-0}
jobs=$(nproc 2>/dev/null || echo 4)
mkdir -p "$work"

cmake -S "$here" -B "$work/build-bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build-bench" -j "$jobs" >/dev/null
[ -x "$work/build-bench/lzma_baseline" ] || { echo "lzma.sh: the baseline needs liblzma-dev" >&2; exit 1; }

python3 "$here/make_lzma_corpus.py" "$work/lzma-tree.zip" "$@"
python3 "$here/lzma_measure.py" --karvex "$work/build-bench/lzma_karvex" \
    --baseline "$work/build-bench/lzma_baseline" --archive "$work/lzma-tree.zip" \
    --work "$work" --runs "$runs" --cpu "$cpu"
