#!/usr/bin/env bash
# Runs each fuzz target for a given time, all at once, each pinned to CPUs
# of its own (in turn over the CPUs this script may use), after building
# them and writing the seed corpora when missing.
#
#   fuzz/run.sh SECONDS [target ...]     (default: every target of the table)
#
# Corpora grow in fuzz/out/corpus/<target>, findings land in
# fuzz/out/artifacts/<target>, logs in fuzz/out/<target>.log. The targets'
# scratch folders live in one folder of this run below /dev/shm (or
# KARVEX_FUZZ_TMP), removed when the run ends, also on a signal. The status
# is 1 when any target found something.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:?usage: fuzz/run.sh SECONDS [target ...]}
shift
bin=${FUZZ_BUILD_DIR:-$top/build-fuzz}
out=${FUZZ_OUT_DIR:-$top/fuzz/out}

# One line a target: its seed folder below $out/seeds, the longest input
# it is given, how many CPUs it gets, its dictionary in fuzz/ (- for none),
# and ASAN_OPTIONS of its own (- for none). fuzz_parallel compares one CPU
# with two, and forks a worker per member: a small quarantine makes each
# fork copy far less memory.
table='
fuzz_test_mode  archive 262144 1 zip.dict -
fuzz_extract    archive 262144 1 zip.dict -
fuzz_inflate    inflate 65536  1 -        -
fuzz_match      match   2048   1 -        -
fuzz_parallel   recipe  512    2 -        quarantine_size_mb=16
fuzz_lzma       lzma    65536  1 -        -
fuzz_zstd       zstd    65536  1 -        -
'
declare -A seeds max_len cpus dict asan
all=()
while read -r t s m c d a; do
  [ -n "$t" ] || continue
  all+=("$t")
  seeds[$t]=$s max_len[$t]=$m cpus[$t]=$c dict[$t]=$d asan[$t]=$a
done <<<"$table"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [ -n "${seeds[$t]:-}" ] || { echo "fuzz/run.sh: no target $t; targets: ${all[*]}" >&2; exit 2; }
done

"$top/fuzz/build.sh" "$bin" >/dev/null
for f in "$bin"/fuzz_*; do
  t=${f##*/}
  [ ! -x "$f" ] || [ -n "${seeds[$t]:-}" ] || echo "fuzz/run.sh: $t has no line in the table, so it does not run" >&2
done
for t in "${targets[@]}"; do
  # Debian's own Python has python3-zstandard, which the Zstandard seeds need.
  [ -d "$out/seeds/${seeds[$t]}" ] || { "$(command -v /usr/bin/python3 || command -v python3)" "$top/fuzz/make_seeds.py" "$out/seeds"; break; }
done

base=${KARVEX_FUZZ_TMP:-}
[ -n "$base" ] || { [ -w /dev/shm ] && base=/dev/shm || base=${TMPDIR:-/tmp}; }
scratch=$(mktemp -d "$base/karvex-fuzz-run.XXXXXX")
pids=()
finish() {
  local status=$?
  trap - EXIT HUP INT TERM
  for p in "${pids[@]}"; do
    [ "$p" = done ] || kill "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  # The program may leave folders without search or write permission.
  chmod -R u+rwx "$scratch" 2>/dev/null || true
  rm -rf "$scratch"
  exit "$status"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The CPUs this script may run on, handed out in turn: take_cpus N sets
# cpuset to the next N of them (at most all).
read -ra cpu_list <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
next_cpu=0
take_cpus() {
  local n=$(($1 < ${#cpu_list[@]} ? $1 : ${#cpu_list[@]}))
  cpuset=""
  for ((; n > 0; n--)); do
    cpuset+=${cpuset:+,}${cpu_list[next_cpu % ${#cpu_list[@]}]}
    next_cpu=$((next_cpu + 1))
  done
}

for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  seed_dir=$out/seeds/${seeds[$t]}
  mkdir -p "$seed_dir"
  # A seed cut short loses its end record: the limit grows to the largest.
  longest=$(find "$seed_dir" -type f -printf '%s\n' | sort -n | tail -1)
  limit=${max_len[$t]}
  [ "${longest:-0}" -le "$limit" ] || limit=$longest
  args=(-max_total_time="$secs" -max_len="$limit" -timeout=10 -rss_limit_mb=2048
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/")
  [ "${dict[$t]}" = - ] || args+=(-dict="$top/fuzz/${dict[$t]}")
  options=${ASAN_OPTIONS:-}
  [ "${asan[$t]}" = - ] || options+=${options:+:}${asan[$t]}
  take_cpus "${cpus[$t]}"
  ASAN_OPTIONS=$options KARVEX_FUZZ_TMP=$scratch taskset -c "$cpuset" \
    "$bin/$t" "$out/corpus/$t" "$seed_dir" "${args[@]}" >"$out/$t.log" 2>&1 &
  pids+=($!)
  echo "$t: CPUs $cpuset, -max_len=$limit"
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  pids[$i]=done
  if [ $status -ne 0 ]; then
    failed=1
    echo "$t: FOUND SOMETHING, see $out/$t.log and $out/artifacts/$t/"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$out/$t.log" | tail -1)
  echo "$t: ${runs:-?} executions, ${cov:-cov: ?}"
done
exit $failed
