#!/usr/bin/env bash
# Parallel members, checked for identity with one process. The whole suite
# runs pinned to one CPU for the default build (test.sh ran it with every
# CPU), and for a build that starts workers even for two-member archives:
# on all CPUs and under the sanitizers (pinned to one CPU it starts none,
# so it would repeat the default build's pinned run). Then the identity
# test compares one CPU with all, for both builds.
set -euo pipefail
cd "$(dirname "$0")/.."

# The tests that build, install and package the sources anew do not depend
# on the tree's options; ./test.sh ran them. The heavy tests' archives are
# past the threshold, so the forced build takes the default build's path on
# them: the default build covers them, on one CPU and all (.ci/run).
forced=(-DKARVEX_PARALLEL_MIN_BYTES=0 -DKARVEX_FORCE_WORKERS=2 -DKARVEX_INSTALL_TESTS=OFF)
# Pinned, the heavy tests and the damage sweeps would take the one-process
# path that their smaller neighbours take too; the forced build runs the
# sweeps on workers, and under the sanitizers without them.
taskset -c 0 ctest --test-dir build --output-on-failure -j"$(nproc)" -LE 'install|heavy|sweep'
BUILD_DIR=build-par ./test.sh "${forced[@]}" -- -LE heavy
BUILD_DIR=build-par-asan ./test.sh "${forced[@]}" -DKARVEX_SANITIZE=ON -- -LE 'heavy|sweep'
python3 tests/parallel/identity_test.py build-par/karvex
python3 tests/parallel/identity_test.py build/karvex
