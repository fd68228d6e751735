# shellcheck shell=bash
# Sourced by .ci/engine/step.sh and the image step's files: the cross step, every test for
# Debian's other architectures, static and dynamic, under qemu.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh
# shellcheck source=.ci/machine/binfmt.sh
. .ci/machine/binfmt.sh

cross_install() {
    local targets arch triple gtest wanted=("${qemu_packages[@]}" binfmt-support googletest)
    add_cross_arches
    targets=$(cross_targets arch triple googletest) || return
    while read -r arch triple gtest; do
        wanted+=("g++-$triple")
        [[ $gtest != package ]] || wanted+=("libgtest-dev:$arch")
    done <<<"$targets"
    # The i386 tests run natively, on the system's own loader and libraries.
    install_missing "${wanted[@]}" libstdc++6:i386
}

# The cores this step may use: those the run gives it, else nproc's (which heeds taskset). Half as
# many builds run at once, each two wide, as much of a build is serial (configure, link, test
# discovery). Each suite runs as wide as the cores and two more, for the tests that mostly wait; one
# suite at a time, two from 8 cores on, as each of a suite's load tests starts 300 emulated runs at
# once (~1.4 GiB).
cross_cores=${ci_cores:-$(nproc)}
cross_builders=$(((cross_cores + 1) / 2))
cross_lanes=$((cross_cores >= 8 ? 2 : 1))

# Configures and builds architecture $1, static or dynamic ($2), in $3, with GoogleTest from
# $4: the package, or Debian's source package built with the cross compiler.
cross_build() {
    local arch=$1 linkage=$2 dir=$3 gtest=$4 options=(-DHELLO_STATIC=ON)
    local toolchain=$PWD/cmake/toolchains/$1.cmake gtest_dir=$PWD/$cross_root/googletest-$1
    [[ $linkage == static ]] || options=(-DHELLO_STATIC=OFF)
    if [[ $gtest == source ]]; then
        # Both builds may start at once: the first to lock builds it, the other finds it built.
        run_locked "$gtest_dir.lock" build_cross_googletest "$toolchain" "$gtest_dir" || return
        options+=(-DCMAKE_PREFIX_PATH="$gtest_dir")
    fi
    cmake -S . -B "$dir" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DBUILD_TESTING=ON "${options[@]}" && cmake --build "$dir" --parallel 2
}

# Builds GoogleTest from Debian's source with toolchain $1 and installs it in folder $2.
build_cross_googletest() {
    cmake -S /usr/src/googletest -B "$2/build" --toolchain "$1" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$2" &&
        cmake --build "$2/build" --parallel 2 && cmake --install "$2/build"
}

# Builds every target of list $1, lines "ARCH GOOGLETEST", static and dynamic, cross_builders at
# once, first those whose GoogleTest comes from source (built before them); says
# "ARCH-LINKAGE STATUS SECONDS" as each ends.
cross_build_all() {
    local arch gtest linkage status begun finished
    local -A building=()
    while read -r arch gtest; do
        for linkage in static dynamic; do
            if ((${#building[@]} >= cross_builders)); then
                wait_for_one finished "${!building[@]}" || true
                unset "building[$finished]"
            fi
            {
                begun=$SECONDS status=0
                cross_build "$arch" "$linkage" "$cross_root/$arch-$linkage" "$gtest" \
                    >"$cross_root/$arch-$linkage.log" 2>&1 || status=$?
                echo "$arch-$linkage $status $((SECONDS - begun))"
            } &
            building[$!]=1
        done
    done < <(sort -s -k2,2r <<<"$1")
    wait
}

# What build $1, which ended with status $2 after $3 s, shows: its log if it failed, else its
# whole suite under qemu and its program as a user runs it.
cross_check() {
    local dir=$cross_root/$1
    echo "--- $1, built in $3 s"
    (($2 == 0)) || { err "failed: building $dir; $dir.log:"; cat "$dir.log" >&2; return 1; }
    ctest --test-dir "$dir" --parallel $((cross_cores + 2)) --output-on-failure --no-tests=error &&
        tests/system/smoke.sh "$dir/app/hello" &&
        echo "    $(file -b "$dir/app/hello" | sed 's/, BuildID\[[^]]*\]=[0-9a-f]*//')"
}

# The checks running, process id => build folder, which cross_suites starts and
# show_cross_check waits for.
declare -A cross_checking=()

# Waits for a check of cross_checking to end; shows what it said.
show_cross_check() {
    local pid status=0
    wait_for_one pid "${!cross_checking[@]}" || status=$?
    cat "${cross_checking[$pid]}.out" && cat "${cross_checking[$pid]}.err" >&2
    ((status == 0)) || err "failed: ${cross_checking[$pid]} (status $status)"
    unset "cross_checking[$pid]"
    return "$status"
}

# Every architecture, static and dynamic: the program and the whole suite, run under qemu, with
# qemu's formats of the step's own where the kernel allows.
step_cross() {
    require_cross_machine
    say "targets: $(cross_targets arch | tr '\n' ' ')"
    cross_install
    run_with_own_binfmt bash -euo pipefail -c '. .ci/steps/cross.sh && cross_suites'
}

# Each build's suite starts once it is built, while the next ones build; a failure fails the
# step once every build has been tried.
cross_suites() {
    local targets name status seconds dir built=0 failed=0 start=$SECONDS
    cross_checking=()
    targets=$(cross_targets arch googletest)
    setup_cross_binfmt
    say "tools ready after $((SECONDS - start)) s; $cross_cores cores, $cross_builders building"
    mkdir -p "$cross_root"
    # The builds as they end, on descriptor 3, so that no test reads them as its input.
    while read -r -u 3 name status seconds; do
        built=$((built + 1)) dir=$cross_root/$name
        ((${#cross_checking[@]} < cross_lanes)) || show_cross_check || failed=1
        cross_check "$name" "$status" "$seconds" >"$dir.out" 2>"$dir.err" &
        cross_checking[$!]=$dir
    done 3< <(cross_build_all "$targets")
    while ((${#cross_checking[@]})); do show_cross_check || failed=1; done
    ((built == 2 * $(wc -l <<<"$targets"))) || { err "only $built builds came back"; failed=1; }
    say "built and tested in $((SECONDS - start)) s"
    return "$failed"
}
