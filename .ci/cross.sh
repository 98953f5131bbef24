#!/usr/bin/env bash
# The stub for other processors. Builds it with every toolchain file in
# cmake/toolchains (statically, as cross builds are), installs the stubs side
# by side into one prefix and prints their stripped sizes; then runs the
# end-to-end suite of the native build in build/ (./test.sh makes it)
# against the stubs of aarch64 and s390x (big-endian) under qemu-user and
# against the 32-bit i686 stub, which this x86-64 kernel runs itself, and
# against this machine's static stub (musl's where it is installed); and
# the CRC tests on an emulated x86-64 without carry-less multiplication.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(aarch64 armhf riscv64 s390x i686)
.ci/deps.sh --cross
[ -x build/tests/e2e_tests ] || ./test.sh
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
prefix=$PWD/build-cross/prefix
rm -rf build-cross
mkdir -p build-cross

for t in "${targets[@]}"; do
    cmake -S . -B "build-cross/$t" --toolchain "cmake/toolchains/$t.cmake" \
        -DCMAKE_BUILD_TYPE=Release >"build-cross/$t.log"
    cmake --build "build-cross/$t" -j"$jobs" >>"build-cross/$t.log"
    cmake --install "build-cross/$t" --prefix "$prefix" >>"build-cross/$t.log"
    stub=$prefix/lib/karvex/$t/karvex
    printf 'cross: %-8s %7d bytes stripped: %s\n' "$t" "$(wc -c <"$stub")" \
        "$(file -b "$stub" | cut -d, -f1-2)"
done

# The static stub of this machine: musl's where it is installed.
cmake -S . -B build-cross/static -DCMAKE_BUILD_TYPE=Release -DKARVEX_STATIC=ON \
    -DKARVEX_TESTS=OFF >build-cross/static.log
cmake --build build-cross/static -j"$jobs" >>build-cross/static.log
cmake --install build-cross/static --prefix "$PWD/build-cross/static-prefix" >>build-cross/static.log
static=$PWD/build-cross/static-prefix/lib/karvex/karvex
printf 'cross: %-8s %7d bytes stripped: %s\n' static "$(wc -c <"$static")" "$(file -b "$static" | cut -d, -f1-2)"

# e2e WHAT STUB EMULATOR [LABELS]: the end-to-end suite against a stub, but
# the tests labelled LABELS: by default the heavy tests, whose gigabytes
# would take an emulator minutes, and the damage sweeps, which the other
# runs cover for the code these stubs share.
e2e() {
    echo "cross: end-to-end tests against the $1 stub${3:+ under $3}"
    log=build-cross/e2e-$1.log
    if ! KARVEX_TEST_STUB=$2 KARVEX_TEST_EMULATOR=$3 \
        ctest --test-dir build -L e2e -LE "${4:-heavy|sweep}" -j"$jobs" --output-on-failure \
        --timeout 600 >"$log" 2>&1; then
        cat "$log"
        return 1
    fi
    grep -E "tests passed|Total Test time" "$log"
}
e2e aarch64 "$prefix/lib/karvex/aarch64/karvex" qemu-aarch64-static
e2e s390x "$prefix/lib/karvex/s390x/karvex" qemu-s390x-static
# 32 bits is where offsets past 4 GiB break: the i686 stub gets the heavy
# tests.
e2e i686 "$prefix/lib/karvex/i686/karvex" "" sweep
e2e static "$static" ""

echo "cross: the CRC tests on an x86-64 without carry-less multiplication"
KARVEX_TEST_CRC_PATH=portable qemu-x86_64-static -cpu Nehalem build/tests/unit_tests \
    --gtest_filter='Crc.*' --gtest_brief=1
