#!/bin/sh
# The benchmark, in one command: builds the stub and the zlib baseline,
# builds (or reuses) the corpus, and prints the timings and ratios.
#
#   bench/run.sh            work files in /tmp/karvex-bench
#   KARVEX_BENCH_DIR=DIR KARVEX_BENCH_RUNS=9 bench/run.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
work=${KARVEX_BENCH_DIR:-/tmp/karvex-bench}
runs=${KARVEX_BENCH_RUNS:-7}
jobs=$(nproc 2>/dev/null || echo 4)
mkdir -p "$work"

cmake -S "$root" -B "$work/build-stub" -DCMAKE_BUILD_TYPE=Release -DKARVEX_TESTS=OFF >/dev/null
cmake --build "$work/build-stub" --target karvex -j "$jobs" >/dev/null
cmake -S "$here" -B "$work/build-bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build-bench" -j "$jobs" >/dev/null

python3 "$here/make_corpus.py" "$work/corpus"
python3 "$here/measure.py" --stub "$work/build-stub/karvex" \
    --baseline "$work/build-bench/zlib_baseline" \
    --corpus "$work/corpus" --work "$work" --runs "$runs"
