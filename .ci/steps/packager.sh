# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the packager step, the project built as packagers build it.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# Configures and builds in $1 with the options after it; then runs every test.
packager_configure_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DBUILD_TESTING=ON "$@" && cmake --build "$dir" --parallel 4
}

# Configures and builds in $1 as a packager would, with the caller's environment and the
# options after $1, then runs every test. Not a single warning may appear.
packager_build() {
    local dir=$1
    shift
    rm -rf "$dir"
    mkdir -p "$dir"
    run_logged "$dir.log" packager_configure_build "$dir" "$@"
    if grep -i warning "$dir.log" >&2; then
        err "$dir: the build warned"
        return 1
    fi
    say "$dir: CXXFLAGS='${CXXFLAGS-}' $*: built without a warning"
    run_logged "$dir-tests.log" ctest --test-dir "$dir" --output-on-failure --no-tests=error
    tail -n 3 "$dir-tests.log"
}

# No preset: the packager's own flags, and the warnings that a newer compiler may add are not
# errors. Debian's helper configures with build type None and, since CMake reads no CPPFLAGS,
# appends CPPFLAGS (with its own -D_FORTIFY_SOURCE) to CXXFLAGS.
step_packager() {
    (
        eval "$(dpkg-buildflags --export=sh)"
        packager_build build-packager/debian -DCMAKE_BUILD_TYPE=None
        CXXFLAGS="$CXXFLAGS $CPPFLAGS" packager_build build-packager/debhelper -DCMAKE_BUILD_TYPE=None
    )
    CXXFLAGS=-D_FORTIFY_SOURCE=3 packager_build build-packager/fortify3
    CXXFLAGS=-D_FORTIFY_SOURCE=3 packager_build build-packager/fortify3-release \
        -DCMAKE_BUILD_TYPE=Release
}
