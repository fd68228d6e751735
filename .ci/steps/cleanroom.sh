# shellcheck shell=bash disable=SC2016 # the scripts in single quotes are for the chroots' shells
# Sourced by .ci/engine/step.sh: the cleanroom step, the README's lines for each Debian release,
# each in a fresh minimal chroot (mmdebstrap, variant minbase).
# shellcheck source=.ci/machine/tarballs.sh
. .ci/machine/tarballs.sh
# shellcheck source=tests/shared/image-layout.sh
. tests/shared/image-layout.sh

# Tries the README's prerequisites (and git), less GoogleTest, then its run command, on a clone: a
# user's build needs no test dependency. Then GoogleTest, and the test command.
try_cleanroom_readme() {
    local suite=$1 tarball=$2 work=$3 root=$3/$1-readme prerequisites run test image
    prerequisites=$(readme_prerequisites)
    run=$(readme_block "Build and run the program")
    test=$(readme_block "Build and run every test")
    image=$(readme_block "of this machine's architecture alone")
    if [[ -z $prerequisites || -z $run || -z $test || -z $image ]]; then
        err "the README's prerequisites ('$prerequisites'), run command ('$run'), test command" \
            "('$test') or image command ('$image') not found"
        return 1
    fi
    say "$suite: apt-get install $prerequisites; then: $run; then: $test"
    chroot_enter "$root" "$suite" "$tarball"
    git clone --quiet --bare . "$root/hello.git"
    # The line as a user types it, so with apt's default of installing recommended packages.
    # shellcheck disable=SC2086 # one word per package
    run_logged "$work/$suite-prerequisites.log" chroot_run "$root" sh -euc '
        apt-get update
        for package; do [ "$package" = libgtest-dev ] || set -- "$@" "$package"; shift; done
        apt-get install -y "$@"
        apt-get install -y --no-install-recommends git
        git clone --quiet /hello.git /src' sh $prerequisites
    if chroot_run "$root" dpkg -s libgtest-dev >/dev/null 2>&1; then
        err "$suite: libgtest-dev is installed before the run command"
        return 1
    fi
    run_logged "$work/$suite-run.log" chroot_run "$root" sh -euc 'cd /src && eval "$1"' sh "$run"
    tests/system/smoke.sh --last-line "$work/$suite-run.log"
    try_cleanroom_image "$root" "$suite" "$image" "$work"
    run_logged "$work/$suite-gtest.log" chroot_run "$root" apt-get install -y libgtest-dev
    run_logged "$work/$suite-test.log" chroot_run "$root" sh -euc 'cd /src && eval "$1"' sh "$test"
    build_summary "$work/$suite-run.log"
    build_summary "$work/$suite-test.log"
    has_ctest_passed_all "$work/$suite-test.log"
    chroot_leave_all
}

# Tries the README's image command in chroot $1 of release $2 ($3), where no cross compiler is: the
# image of every architecture fails first, naming the one-architecture way, which then gives
# an image of this machine's platform alone. Logs in folder $4.
try_cleanroom_image() {
    local root=$1 suite=$2 image=$3 work=$4 tar platform index
    chroot_run "$root" apt-get install -y jq >"$work/$suite-jq.log" 2>&1
    if chroot_run "$root" sh -euc 'cd /src && cmake --preset release -DHELLO_IMAGE_ARCHITECTURES=all \
        && cmake --build --preset release --target image' >"$work/$suite-all.log" 2>&1; then
        err "$suite: the image of every architecture built with no cross compiler"
        return 1
    fi
    grep -q 'no cross compiler.*-DHELLO_IMAGE_ARCHITECTURES=native' "$work/$suite-all.log" || {
        tail -n 20 "$work/$suite-all.log" >&2
        err "$suite: the image's failure does not name the one-architecture way"
        return 1
    }
    run_logged "$work/$suite-image.log" chroot_run "$root" sh -euc 'cd /src && eval "$1"' sh "$image"
    tar=$root/src/build-release/hello.oci.tar
    platform=$(cmake/toolchains/facts.sh native platform)
    index=$(image_blob "$tar" "$(image_layout_index "$tar")") || return 1
    [[ $(jq -r '[.manifests[] | .platform | [.os, .architecture, .variant // empty] |
        join("/")] | join(" ")' <<<"$index") == "$platform" ]] || {
        err "$suite: the one-architecture image lists $(jq -c '[.manifests[].platform]' <<<"$index")," \
            "not $platform alone"
        return 1
    }
    image_check_archive "$tar" "$platform"
    say "$suite: with no cross compiler the image of every architecture fails, naming" \
        "-DHELLO_IMAGE_ARCHITECTURES=native; with it, $tar holds $platform alone"
}

# For each release at once, the README's lines in a fresh chroot.
step_cleanroom() {
    local work
    # This machine reads the chroots' images with jq (tests/shared/image-layout.sh).
    install_missing jq
    make_work_folder work hello-cleanroom
    run_each_release run_cleanroom_release "$work"
}
run_cleanroom_release() {
    local tarball
    get_tarball tarball "$1" minbase
    try_cleanroom_readme "$1" "$tarball" "$2"
}
