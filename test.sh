#!/usr/bin/env bash
# Builds karvex and runs every test. As root on Debian it first installs the
# packages the tests need (.ci/deps.sh names them).
#
#   ./test.sh [cmake option ...] [-- ctest option ...]
set -euo pipefail
cd "$(dirname "$0")"
.ci/deps.sh
cmake_args=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    cmake_args+=("$1")
    shift
done
[ $# -eq 0 ] || shift
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKARVEX_TESTS=ON "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
