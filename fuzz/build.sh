#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, the product sources compiled with the same
# instrumentation. Installs clang and the sanitizer runtimes when missing.
#
#   fuzz/build.sh [build-dir]      (default: build-fuzz at the repository top)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build-fuzz}

cxx=${CXX_FUZZ:-clang++}
mkdir -p "$out"

# A compiler that links a trivial fuzzer with both sanitizers has all it needs.
probe() {
  command -v "$cxx" >/dev/null 2>&1 &&
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
      "$cxx" -x c++ -fsanitize=fuzzer,address,undefined - -o "$out/probe" >/dev/null 2>&1
}
install() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "$@"
}
if ! probe; then
  install clang libclang-rt-dev || install clang libclang-rt-14-dev
  probe || { echo "fuzz/build.sh: $cxx cannot build libFuzzer targets" >&2; exit 1; }
fi
dpkg -s zlib1g-dev >/dev/null 2>&1 || install zlib1g-dev
dpkg -s liblzma-dev >/dev/null 2>&1 || install liblzma-dev
dpkg -s libzstd-dev >/dev/null 2>&1 || install libzstd-dev
rm -f "$out/probe"

san=(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
common=(-std=c++20 -O1 -g -Wall -Wextra -Werror -I"$top/src" "${san[@]}")
# The fuzzing convention's macro: a setup record found in an input is
# read and checked, never run.
product_flags=(-fno-exceptions -fno-rtti -fsanitize=fuzzer-no-link
  -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)

# compile DIR [flags]: the product's objects in DIR, each rebuilt when its
# source or any header is newer; their paths go to objs.
compile() {
  local dir=$1 src rel obj
  shift
  mkdir -p "$dir"
  objs=()
  for src in "$top"/src/*/*.cpp; do
    [ "$src" = "$top/src/front/main.cpp" ] && continue
    rel=${src#"$top/src/"}
    obj="$dir/${rel//\//_}.o"
    if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$top/src" -name '*.h' -newer "$obj" -print -quit)" ]; then
      rm -f "$obj"
      "$cxx" "${common[@]}" "${product_flags[@]}" "$@" -c "$src" -o "$obj" &
    fi
    objs+=("$obj")
  done
}
# fuzz_parallel compares one CPU with all: its own copy of the product
# starts two workers for any archive, wherever the sources read those
# settings.
compile "$out/obj-forced" -DKARVEX_PARALLEL_MIN_BYTES=0 -DKARVEX_FORCE_WORKERS=2
forced_objs=("${objs[@]}")
compile "$out/obj"
"$cxx" "${common[@]}" -fsanitize=fuzzer-no-link -c "$top/fuzz/harness.cpp" -o "$out/obj/harness.o" &
wait

targets=(fuzz_test_mode fuzz_extract fuzz_inflate fuzz_match fuzz_parallel fuzz_lzma fuzz_zstd)
for target in "${targets[@]}"; do
  linked=("${objs[@]}")
  [ "$target" != fuzz_parallel ] || linked=("${forced_objs[@]}")
  "$cxx" "${common[@]}" -fsanitize=fuzzer "$top/fuzz/$target.cpp" "$out/obj/harness.o" \
    "${linked[@]}" -Wl,--wrap=signal -lz -llzma -lzstd -o "$out/$target" &
done
wait
for target in "${targets[@]}"; do
  [ -x "$out/$target" ] || { echo "fuzz/build.sh: $target was not built" >&2; exit 1; }
done
echo "fuzz targets in $out"
