#!/usr/bin/env bash
# The Debian packages that building and testing karvex needs, in one place:
# ./test.sh and .ci/run both call this, ./demo.sh with --demo for the build
# alone, and the Debian package's build with --cross for the compilers of
# its stubs for other processors. As root on Debian it installs those
# missing; elsewhere it only names them. Extra package names given as
# arguments are wanted as well.
#
#   .ci/deps.sh [--demo | --cross] [package ...]
set -euo pipefail

build=(cmake g++ make)
cross=(
    g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-riscv64-linux-gnu
    g++-s390x-linux-gnu g++-i686-linux-gnu
    qemu-user-static        # runs those stubs here
)
set=all
case ${1:-} in
--demo | --cross) set=${1#--}; shift ;;
esac

packages=(
    "${build[@]}"           # the build
    clang-format            # the formatting check
    libgtest-dev zlib1g-dev # the test suite, and zlib to make its fixtures
    liblzma-dev             # the LZMA decoder's fixtures and oracle
    libzstd-dev             # Zstandard fixtures, oracle and baseline
    python3                 # karvex-pack and the fixture scripts
    python3-zstandard       # karvex-pack --method zstd, its tests and the fuzz seeds
    dpkg-dev file groff-base lintian # the package and manual-page tests
    musl-tools              # the static stub
    "${cross[@]}"           # the package's stubs for other processors
    "$@"
)
case $set in
demo) packages=("${build[@]}" "$@") ;;
cross) packages=("${cross[@]}" "$@") ;;
esac

command -v dpkg >/dev/null 2>&1 || exit 0
# Leaves the packages not installed yet in need; true when there are some.
missing() {
    need=()
    for pkg in "${packages[@]}"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
    done
    [ ${#need[@]} -gt 0 ]
}
missing || exit 0
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "deps: missing Debian packages (install them as root): ${need[*]}" >&2
    exit 0
fi
# Package builds that run side by side may both get here: one installs at a
# time (a lock on this script), and apt waits for a lock someone else holds.
exec 9<"$0"
flock 9
missing || exit 0
echo "deps: installing ${need[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
wait_lock=(-o DPkg::Lock::Timeout=600)
apt-get "${wait_lock[@]}" update -qq
apt-get "${wait_lock[@]}" install -y -qq --no-install-recommends "${need[@]}" >/dev/null
