#!/usr/bin/env bash
# The check matrix: the unit and end-to-end suites built by gcc and by clang,
# each at -O0 and -O3; once more with only the portable CRC-32 and inflate
# paths (KARVEX_PORTABLE); the end-to-end suite against a stub built with
# MemorySanitizer; and the unit tests under valgrind's memcheck.
#
#   .ci/matrix.sh [leg ...]   (default: every leg; trees and logs in
#                              build-matrix/; MATRIX_JOBS=N sets the
#                              parallelism, nproc by default)
#
# Legs: gcc-O0 gcc-O3 clang-O0 clang-O3 portable msan valgrind.
#
# GoogleTest and zlib from the system are not MSan-instrumented, so a whole
# MSan tree would report their bytes; the stub links only the C library, so
# it alone is built with MSan and the ordinary e2e_tests run it. valgrind
# needs no instrumented libraries and covers the unit tests, which call the
# product in-process. The install tests (ctest -L install) build trees of
# their own with the default compiler, and the heavy tests (members and
# archives past 4 GiB, ctest -L heavy) take most of a minute each, and
# the damage sweeps (ctest -L sweep) half a minute; ./test.sh and the
# sanitizer suite run them already.
#
# Installs clang, its sanitizer runtimes, llvm (the symbolizer) and valgrind
# when they are missing. The status is 1 when any leg failed.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$top/build-matrix
jobs=${MATRIX_JOBS:-$(nproc)}
mkdir -p "$out"

# A report status that no run of the stub gives.
MSAN_STATUS=86
VALGRIND_STATUS=87
msan_flags="-fsanitize=memory -fsanitize-memory-track-origins -fno-omit-frame-pointer"

install() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "$@"
}
need=()
for pkg in clang llvm valgrind; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] || install "${need[@]}"
msan_links() {
  echo 'int main() { return 0; }' | clang -x c $msan_flags - -o "$out/probe" >/dev/null 2>&1
}
if ! msan_links; then
  install libclang-rt-dev || install libclang-rt-14-dev
  msan_links || { echo "matrix: clang cannot link with MemorySanitizer" >&2; exit 1; }
fi
rm -f "$out/probe"

failed=()
start=$SECONDS

# Runs one leg with its output in build-matrix/NAME.log, shown on failure.
# The leg runs as a condition, where set -e is off: its steps check their
# own statuses.
leg() {
  local name=$1 t0=$SECONDS
  shift
  if "$@" >"$out/$name.log" 2>&1; then
    echo "matrix: $name passed ($((SECONDS - t0)) s)"
  else
    echo "matrix: $name FAILED ($((SECONDS - t0)) s), from $out/$name.log:"
    tail -n 60 "$out/$name.log"
    failed+=("$name")
  fi
}

# configure NAME CC CXX OPT [cmake args]: a tree at build-matrix/NAME.
configure() {
  local dir=$out/$1 cc=$2 cxx=$3 opt=$4
  shift 4
  CC=$cc CXX=$cxx cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="$opt -g" -DCMAKE_CXX_FLAGS_DEBUG="$opt -g" "$@" &&
    cmake --build "$dir" -j"$jobs"
}

# suite TREE [LABELS]: the tree's tests but those labelled LABELS (by
# default also the damage sweeps, which ./test.sh, the sanitizer suite
# and the MemorySanitizer leg run).
suite() {
  ctest --test-dir "$out/$1" --output-on-failure -j"$jobs" -LE "${2:-install|heavy|sweep}"
}

tree() {
  configure "$@" && suite "$1"
}

# The tool must report a read of uninitialised memory the way the legs
# below look for it; otherwise a broken setup would pass in silence.
canary_src='#include <stdlib.h>
int main(int argc, char **argv) { char *p = malloc(8); (void)argv; if (p[argc]) return 3; return 0; }'

# The tests run the stub with an environment of their own, which MSAN_OPTIONS
# would not reach, so the stub carries its options: every report goes to
# log_path.PID with a status of its own, and any such file fails the leg,
# whatever status the test expected.
msan() {
  local dir=$out/clang-msan reports=$out/clang-msan/reports
  configure clang-O3 clang clang++ -O3 || return 1
  mkdir -p "$dir"
  printf 'const char *__msan_default_options(void) { return "%s"; }\n' \
    "exitcode=$MSAN_STATUS:log_path=$reports/msan" >"$dir/options.c"
  clang -c -O2 "$dir/options.c" -o "$dir/options.o" || return 1
  unset MSAN_OPTIONS
  configure clang-msan clang clang++ -O2 -DKARVEX_TESTS=OFF -DCMAKE_CXX_FLAGS="$msan_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=memory $dir/options.o" || return 1
  echo "$canary_src" | clang -x c -O0 -g $msan_flags - -x none "$dir/options.o" -o "$dir/canary" ||
    return 1
  rm -rf "$reports"
  mkdir -p "$reports"
  local s=0
  "$dir/canary" || s=$?
  if [ $s -ne $MSAN_STATUS ] || [ -z "$(ls "$reports")" ]; then
    echo "MemorySanitizer missed the canary (status $s)"
    return 1
  fi
  rm -f "$reports"/*
  s=0
  KARVEX_TEST_STUB=$dir/karvex suite clang-O3 'install|heavy' || s=$?
  if [ -n "$(ls "$reports")" ]; then
    echo "MemorySanitizer reports:"
    cat "$reports"/*
    return 1
  fi
  return $s
}

# The unit tests in shards side by side, each under memcheck.
valgrind_units() {
  local bin=$out/gcc-O0/tests/unit_tests shards=$(( jobs < 8 ? jobs : 8 ))
  configure gcc-O0 gcc g++ -O0 || return 1
  # Without --track-origins, twice as fast; add it to see where a value came from.
  local vg=(valgrind -q --error-exitcode=$VALGRIND_STATUS)
  echo "$canary_src" | gcc -x c -O0 -g - -o "$out/gcc-O0/canary" || return 1
  local s=0
  "${vg[@]}" "$out/gcc-O0/canary" 2>/dev/null || s=$?
  if [ $s -ne $VALGRIND_STATUS ]; then
    echo "valgrind missed the canary (status $s)"
    return 1
  fi
  local pids=() i
  for ((i = 0; i < shards; i++)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "${vg[@]}" "$bin" \
      >"$out/valgrind.$i.log" 2>&1 &
    pids+=($!)
  done
  s=0
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      s=1
      cat "$out/valgrind.$i.log"
    fi
  done
  return $s
}

# name, then the command of each leg; msan and valgrind reuse (and bring up
# to date) the clang-O3 and gcc-O0 trees.
legs=(
  "gcc-O0|tree gcc-O0 gcc g++ -O0"
  "gcc-O3|tree gcc-O3 gcc g++ -O3"
  "clang-O0|tree clang-O0 clang clang++ -O0"
  "clang-O3|tree clang-O3 clang clang++ -O3"
  "portable|tree portable gcc g++ -O2 -DKARVEX_PORTABLE=ON"
  "msan|msan"
  "valgrind|valgrind_units"
)
names=" ${legs[*]%%|*} "
for want in "$@"; do
  [[ $names == *" $want "* ]] || { echo "matrix: no leg $want; legs:$names" >&2; exit 2; }
done
for l in "${legs[@]}"; do
  name=${l%%|*}
  if [ $# -eq 0 ] || [[ " $* " == *" $name "* ]]; then
    read -ra cmd <<<"${l#*|}"
    leg "$name" "${cmd[@]}"
  fi
done

echo "matrix: $((SECONDS - start)) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "matrix: failed: ${failed[*]}"
  exit 1
fi
