#!/usr/bin/env bash
# Runs each fuzz target for a given time, all at once, each on its own core,
# after building them and writing the seed corpora when missing.
#
#   fuzz/run.sh SECONDS [target ...]     (default: every target)
#
# Corpora grow in fuzz/out/corpus/<target>, findings land in
# fuzz/out/artifacts/<target>, logs in fuzz/out/<target>.log. The status is
# 1 when any target found something.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:?usage: fuzz/run.sh SECONDS [target ...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_test_mode fuzz_extract fuzz_inflate fuzz_match fuzz_parallel)
bin=${FUZZ_BUILD_DIR:-$top/build-fuzz}
out=${FUZZ_OUT_DIR:-$top/fuzz/out}

"$top/fuzz/build.sh" "$bin" >/dev/null
[ -d "$out/seeds/recipe" ] || python3 "$top/fuzz/make_seeds.py" "$out/seeds"

declare -A seeds=([fuzz_test_mode]=archive [fuzz_extract]=archive [fuzz_inflate]=inflate [fuzz_match]=match
  [fuzz_parallel]=recipe)
declare -A max_len=([fuzz_test_mode]=262144 [fuzz_extract]=65536 [fuzz_inflate]=65536 [fuzz_match]=2048
  [fuzz_parallel]=512)

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  dict=()
  [ "${seeds[$t]}" = archive ] && dict=(-dict="$top/fuzz/zip.dict")
  "$bin/$t" "$out/corpus/$t" "$out/seeds/${seeds[$t]}" "${dict[@]}" \
    -max_total_time="$secs" -max_len="${max_len[$t]}" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/" \
    >"$out/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "$t: FOUND SOMETHING, see $out/$t.log and $out/artifacts/$t/"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$out/$t.log" | tail -1)
  echo "$t: ${runs:-?} executions, ${cov:-cov: ?}"
done
exit $failed
