#!/usr/bin/env bash
# Builds karvex and runs every test. As root on Debian it first installs the
# packages the tests need (.ci/deps.sh names them).
set -euo pipefail
cd "$(dirname "$0")"
.ci/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKARVEX_TESTS=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
