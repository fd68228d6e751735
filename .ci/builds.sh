# shellcheck shell=bash
# Sourced by .ci/step.sh: the steps that build and test the project on this machine, with the
# presets, as users and packagers build it, and the source checks.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# The workflow of preset $1, shown as it goes; it must end with ctest's closing line.
workflow_checked() {
    local log=$ci_work/workflow-$1.log
    cmake --workflow --preset "$1" 2>&1 | tee "$log"
    ctest_closed "$log"
}

# The README's test command.
step_test() {
    workflow_checked default
}

step_clang() {
    workflow_checked clang
}

step_sanitize() {
    workflow_checked sanitize
}

step_memcheck() {
    workflow_checked memcheck
}

# Preset $1 configured in a build folder of the step's own, $ci_work/build, with the options
# after $1, since steps that run side by side would break each other's build/.
own_build() {
    cmake --preset "$1" -B "$ci_work/build" "${@:2}" >/dev/null
}

step_tidy() {
    own_build default
    cmake --build "$ci_work/build" --target tidy
}

step_cppcheck() {
    own_build default
    cmake --build "$ci_work/build" --target cppcheck
}

# The lint checks that skip on a release by design, as its tool is not the version the
# committed files were made with (the sources' layout is clang-format 14's, the chart
# gnuplot 5.4's): release => checks. Any other skip fails the lint step.
declare -A lint_skips=(
    [trixie]="lint.format lint.chart"
)

# The checks of the committed files, which CTest runs under the label lint. The install step
# gave each its tool, so a check that skips, where lint_skips does not say it must, fails the
# step: it checked nothing.
step_lint() {
    local log=$ci_work/lint.log release skipped test wrong=0
    # shellcheck source=/dev/null # the system's own
    release=$(. /etc/os-release && echo "${VERSION_CODENAME-}")
    own_build default
    ctest --test-dir "$ci_work/build" -L lint --output-on-failure --no-tests=error | tee "$log"
    skipped=$(awk '$NF == "(Skipped)" { print $3 }' "$log")
    ((${#skipped})) || return 0
    for test in $skipped; do
        if [[ " ${lint_skips[$release]-} " == *" $test "* ]]; then
            say "$test skipped, as it does on every $release machine: not checked here"
        else
            err "$test skipped, on a machine the install step prepared for it"
            wrong=1
        fi
    done
    return "$wrong"
}

# Its figures are not checked here; it must keep building.
step_bench() {
    own_build default
    cmake --build "$ci_work/build" --target bench-programs
}

# The test command as users run it, not as CI's own environment has it: a non-root user with
# umask 077, no HOME, a time zone, TMPDIR and the build folder at paths with spaces, and
# LANGUAGE set as desktops set it; then the same build's tests in a foreign locale, UTF-8 and
# not. Rows that need root may skip, saying why.
step_environments() {
    local work tree tmp user=nobody locale
    new_work work "hello environments"
    tree="$work/source tree"
    tmp="$work/temporary files"
    git clone --quiet . "$tree"
    mkdir "$tmp"
    chown -R "$user:" "$work"
    if [[ $(LC_ALL=fr_FR.UTF-8 LANGUAGE=fr cat "$tmp/none" 2>&1) != *"Aucun fichier"* ]]; then
        err "the fr_FR.UTF-8 locale gives no French messages (locales-all)"
        return 1
    fi
    logged "$work/$user.log" env -C "$tree" runuser -u "$user" -- env -i PATH=/usr/bin:/bin \
        TZ=Pacific/Chatham TMPDIR="$tmp" LANGUAGE=en_US:en LANG=en_US.UTF-8 \
        sh -c 'umask 077 && cmake --workflow --preset default'
    ctest_closed "$work/$user.log"
    say "$user, umask 077, no HOME, LANGUAGE=en_US:en: $(grep 'tests passed' "$work/$user.log")"
    show_skip_reasons "$tree/build"
    for locale in "LC_ALL=fr_FR.UTF-8 LANGUAGE=fr" "LC_ALL=et_EE.UTF-8 LANGUAGE=et_EE.UTF-8:fr" \
        "LANG=fr_FR.ISO-8859-1 LANGUAGE=fr"; do
        # shellcheck disable=SC2086 # one word per variable
        logged "$work/${locale%% *}.log" env -C "$tree" $locale TMPDIR="$tmp" \
            ctest --test-dir build --output-on-failure --no-tests=error
        say "$locale: $(grep 'tests passed' "$work/${locale%% *}.log")"
    done
}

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
    logged "$dir.log" packager_configure_build "$dir" "$@"
    if grep -i warning "$dir.log" >&2; then
        err "$dir: the build warned"
        return 1
    fi
    say "$dir: CXXFLAGS='${CXXFLAGS-}' $*: built without a warning"
    logged "$dir-tests.log" ctest --test-dir "$dir" --output-on-failure --no-tests=error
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

# The installed program, where `cmake --install` puts it: HELLO_PROGRAM moves every
# end-to-end test to it, whatever its group, and leaves the in-process ones as they are.
step_installed() {
    local prefix
    new_work prefix hello-installed
    own_build default
    cmake --build "$ci_work/build"
    cmake --install "$ci_work/build" --prefix "$prefix"
    HELLO_PROGRAM=$prefix/bin/hello "$ci_work/build/tests/hello_tests"
}

# Two clones in different folders must build byte-identical programs.
step_reproducible() {
    local work tree
    new_work work hello-reproducible
    fresh_clones "$work"
    for tree in "${clones[@]}"; do
        (cd "$tree" && cmake --preset default -DBUILD_TESTING=OFF >/dev/null &&
            cmake --build --preset default --target hello >/dev/null)
    done
    if ! cmp "${clones[0]}/build/app/hello" "${clones[1]}/build/app/hello" >&2; then
        err "the programs built in ${clones[0]} and ${clones[1]} differ"
        return 1
    fi
    say "$(sha256sum <"${clones[0]}/build/app/hello")"
}
