#!/usr/bin/env bash
# Builds the stub, makes a self-extracting file from demo/sample, and runs it
# in a fresh directory: first a test of every member, then the extraction.
# It needs only a compiler and CMake, which it installs as root on Debian
# (.ci/deps.sh --demo): the test suite is left out of this build, and the
# archive is written by demo/store_zip.cpp.
set -euo pipefail
cd "$(dirname "$0")"
.ci/deps.sh --demo
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKARVEX_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target karvex store_zip
out=build/demo
rm -rf "$out" && mkdir -p "$out/run"
build/store_zip "$out/sample.zip" demo/sample
cat build/karvex "$out/sample.zip" > "$out/sample-installer"
chmod +x "$out/sample-installer"
cd "$out/run"
../sample-installer -t
../sample-installer
echo
echo "extracted into $(pwd):"
find . | sort
