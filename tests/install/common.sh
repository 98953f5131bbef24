# Shared by the install tests, sourced with the source folder in $src: a
# private work folder, a build of the stub from the sources, a sample folder,
# a run of a self-extracting file in an empty folder, and a comparison of
# two trees.

CMAKE=${CMAKE:-cmake}
CPACK=${CPACK:-cpack}

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}

skip() {
    printf 'SKIP: %s\n' "$*"
    exit 77
}

work=$(mktemp -d "${TMPDIR:-/tmp}/karvex-install.XXXXXX") || fail "no temporary folder"
trap 'rm -rf "$work"' 0
trap 'exit 130' HUP INT TERM

# build DIR [cmake options]: configures the sources without the test suite
# and builds the stub into DIR.
build() {
    dir=$1
    shift
    if ! { "$CMAKE" -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKARVEX_TESTS=OFF "$@" &&
        "$CMAKE" --build "$dir" -j "$(nproc 2>/dev/null || echo 2)"; } >"$dir.log" 2>&1; then
        cat "$dir.log" >&2
        fail "the build in $dir failed"
    fi
}

# build_deb: builds the sources and their Debian package in the work folder
# and prints the package's path; the stubs for other processors are built in
# $KARVEX_CROSS_STUBS_DIR when it is set, so that package tests share them.
build_deb() {
    build "$work/build" ${KARVEX_CROSS_STUBS_DIR:+"-DKARVEX_CROSS_STUBS_DIR=$KARVEX_CROSS_STUBS_DIR"}
    (cd "$work/build" && "$CPACK" -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
    set -- "$work"/pkg/*.deb
    [ $# -eq 1 ] && [ -f "$1" ] || fail "cpack did not leave exactly one package in $work/pkg"
    printf '%s\n' "$1"
}

# make_sample DIR: the demo folder, plus what a release may also hold: an
# empty folder, a private folder and file, and a link; every entry with a
# modification time of its own.
make_sample() {
    cp -R "$src/demo/sample" "$1"
    mkdir "$1/empty" "$1/private"
    printf 'not for others\n' >"$1/private/key"
    ln -s bin/hello.sh "$1/hello"
    chmod 750 "$1/empty"
    chmod 600 "$1/private/key"
    chmod 700 "$1/private"
    minute=10
    find "$1" -depth | while read -r path; do
        touch -h -t "2024010215$minute.05" "$path"
        minute=$((minute + 1))
    done
}

# run_in_empty SFX DIR [options]: runs a self-extracting file in a new folder.
run_in_empty() {
    sfx=$1
    dir=$2
    shift 2
    mkdir "$dir"
    if ! (cd "$dir" && "$sfx" "$@") >"$dir.log" 2>&1; then
        cat "$dir.log" >&2
        fail "$sfx failed in $dir"
    fi
}

# What two equal trees share: type, mode, size and link target of every
# entry, and the modification time of all but links, which keep none.
listing() {
    (cd "$1" && find . -mindepth 1 \( -type l -printf '%y %m %s %p -> %l\n' \) \
        -o -printf '%y %m %s %T@ %p\n' | LC_ALL=C sort)
}

same_tree() {
    diff -r --no-dereference "$1" "$2" >&2 || fail "the contents of $2 differ from $1"
    listing "$1" >"$work/want"
    listing "$2" >"$work/got"
    diff "$work/want" "$work/got" >&2 || fail "the entries of $2 differ from $1"
}

# not_stripped FILE: true while FILE still has its symbol table.
not_stripped() {
    readelf -S "$1" | grep -q '\.symtab'
}
