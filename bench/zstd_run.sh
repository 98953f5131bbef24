#!/bin/sh
# The Zstandard decoder against libzstd, in one command: builds both
# harnesses, zips the files of this machine's trees as method-93 members
# (level 19 and -9, each file alone; kept once made), and prints the paired
# speeds and peak memory.
#
#   bench/zstd_run.sh            work files in /tmp/karvex-bench-zstd
#   KARVEX_BENCH_DIR=DIR KARVEX_BENCH_RUNS=9 KARVEX_BENCH_CPU=5 bench/zstd_run.sh [LEVEL ...]
#
# Needs libzstd-dev and python3-zstandard (Debian's, for /usr/bin/python3).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=${KARVEX_BENCH_DIR:-/tmp/karvex-bench-zstd}
runs=${KARVEX_BENCH_RUNS:-9}
jobs=$(nproc 2>/dev/null || echo 4)
levels=${*:-19 -9}
mkdir -p "$work"

cmake -S "$here" -B "$work/build-bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build-bench" -j "$jobs" --target zstd_baseline zstd_bench >/dev/null

/usr/bin/python3 "$here/make_zstd_corpus.py" "$work/corpus" $levels
archives=
for level in $levels; do
    archives="$archives $work/corpus/zstd$level.zip"
done
cpu=${KARVEX_BENCH_CPU:+--cpu $KARVEX_BENCH_CPU}
python3 "$here/zstd_measure.py" --ours "$work/build-bench/zstd_bench" \
    --baseline "$work/build-bench/zstd_baseline" --runs "$runs" $cpu $archives
