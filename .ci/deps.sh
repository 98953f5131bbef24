#!/usr/bin/env bash
# The Debian packages that building and testing karvex needs, in one place:
# ./test.sh and .ci/run both call this. As root on Debian it installs those
# missing; elsewhere it only names them. Extra package names given as
# arguments are wanted as well (the cross-build leg adds its compilers).
set -euo pipefail

packages=(
    cmake g++ make          # the build
    clang-format            # the formatting check
    libgtest-dev zlib1g-dev # the test suite, and zlib to make its fixtures
    liblzma-dev             # the LZMA decoder's fixtures and oracle
    libzstd-dev python3-zstandard # Zstandard fixtures, oracle and baseline
    python3                 # karvex-pack and the fixture scripts
    dpkg-dev file groff-base lintian # the package and manual-page tests
    musl-tools              # the static stub
    "$@"
)

command -v dpkg >/dev/null 2>&1 || exit 0
need=()
for pkg in "${packages[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
[ ${#need[@]} -gt 0 ] || exit 0
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "deps: missing Debian packages (install them as root): ${need[*]}" >&2
    exit 0
fi
echo "deps: installing ${need[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
