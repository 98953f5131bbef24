#!/usr/bin/env bash
# Parallel members, checked for identity with one process. The whole suite
# runs pinned to one CPU for the default build (test.sh ran it with every
# CPU); the end-to-end suite runs against a stub that starts workers even
# for two-member archives, on all CPUs and under the sanitizers (pinned to
# one CPU it starts none, so it would repeat the default build's pinned
# run). Then the identity test compares one CPU with all, for both stubs.
set -euo pipefail
cd "$(dirname "$0")/.."

# Pinned, the heavy tests and the damage sweeps would take the one-process
# path that their smaller neighbours take too, and the tests that build,
# install and package the sources anew do not depend on the CPUs. Two at a
# time: more would share the one CPU and starve the race tests' attackers.
taskset -c 0 ctest --test-dir build --output-on-failure -j2 -LE 'install|heavy|sweep'

# stub DIR [cmake option ...]: the forced stub alone (the tests are the
# default build's, run against it). The heavy tests' archives are past the
# threshold, so the forced stub takes the default one's path on them.
stub() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKARVEX_TESTS=OFF \
        -DKARVEX_PARALLEL_MIN_BYTES=0 -DKARVEX_FORCE_WORKERS=2 "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)" --target karvex
}
# e2e STUB LABELS: the default build's end-to-end suite against STUB, but
# the tests labelled LABELS.
e2e() {
    KARVEX_TEST_STUB=$PWD/$1 ctest --test-dir build --output-on-failure -j"$(nproc)" -L e2e -LE "$2"
}
stub build-par
e2e build-par/karvex heavy
# Under the sanitizers the sweeps run once, in the default suite (.ci/run).
stub build-par-asan -DKARVEX_SANITIZE=ON
e2e build-par-asan/karvex 'heavy|sweep'
python3 tests/parallel/identity_test.py build-par/karvex
python3 tests/parallel/identity_test.py build/karvex
