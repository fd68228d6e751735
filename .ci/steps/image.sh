# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the image step. build/hello.oci.tar (the image target,
# cmake/image.sh) built here and in two fresh clones, which must give the same bytes; its layout and
# SPDX documents checked; then its rows (tests/system/image: the registry's round trip, the program
# alone beside its image through podman; tests/system/docker, containerd and gvisor: its amd64 image
# through Docker, the image through ctr, and under runsc; tests/system/swarm: as a swarm's jobs), as
# ctest -L image, -L docker, -L containerd, -L gvisor and -L swarm run them.
# shellcheck source=.ci/steps/image-checks.sh
. .ci/steps/image-checks.sh

# What the image, its checks, the registry and the runtime take; the cross compilers and qemu
# come on top.
image_packages=(jq podman skopeo runc docker-registry docker.io containerd runsc "${qemu_packages[@]}"
    gnupg binfmt-support)

# Installs what is missing; docker-registry's package would start a registry on every address,
# docker.io's a daemon.
image_install() {
    local triples triple wanted=("${image_packages[@]}")
    triples=$(cross_targets triple) || return
    for triple in $triples; do wanted+=("g++-$triple"); done
    # Docker's client is docker.io's own on Debian 12, a package of its own on Debian 13.
    ! has_apt_candidate docker-cli || wanted+=(docker-cli)
    install_unstarted image "${wanted[@]}"
}

# Builds the image target in tree $1, configured with the options after it.
build_image_target() {
    local tree=$1
    shift
    (cd "$tree" && cmake --preset default "$@" && cmake --build --preset default --target image)
}

# The image of this tree, from the cross step's static programs where build-cross has them;
# then the image of two fresh clones in folders of different lengths, the second under umask
# 077, another time zone and a French locale, each building the other architectures' programs
# itself: the three must be the same bytes, and so must their SPDX documents.
image_build() {
    local work tree log file status=0 pid pids=()
    run_logged "$ci_work/image.log" build_image_target "$PWD" -DHELLO_IMAGE_CROSS_TREES="$PWD/$cross_root"
    grep '^image: ' "$ci_work/image.log" | sed 's/^/    /'
    make_work_folder work hello-image
    make_fresh_clones "$work"
    build_image_target "${clones[0]}" -DBUILD_TESTING=OFF >"$work/one.log" 2>&1 &
    pids+=($!)
    (umask 077 && TZ=Pacific/Chatham LC_ALL=fr_FR.UTF-8 LANGUAGE=fr build_image_target \
        "${clones[1]}" -DBUILD_TESTING=OFF) >"$work/two.log" 2>&1 &
    pids+=($!)
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    for log in "$work/one.log" "$work/two.log"; do
        grep -q '^image: .*hello.oci.tar' "$log" && continue
        tail -n 60 "$log" >&2
        keep_log "$log"
        err "a fresh clone's image target failed"
        return 1
    done
    ((status == 0)) || return 1
    for tree in "${clones[@]}"; do
        for file in build/hello.oci.tar build/hello-*.spdx.json; do
            cmp "$file" "$tree/$file" >&2 || {
                err "$tree/$file differs from this tree's"
                return 1
            }
        done
    done
    say "the image, $(stat -c %s build/hello.oci.tar) bytes, and its SPDX documents are the" \
        "same bytes in ${clones[*]}: sha256 $(sha256sum <build/hello.oci.tar | cut -c1-64)"
}

# The system tests' areas that the step runs, and those it leaves out on a release by design:
# release => the areas it runs. Unstable's runsc (0.0~20240729.0-7+b1) panics in its own
# kernel at random, whatever the program it runs (docs/container.md).
image_areas=(image docker containerd gvisor swarm)
declare -A image_release_areas=(
    [sid]="image docker containerd swarm"
)

step_image() {
    local start=$SECONDS areas area
    read -ra areas <<<"${image_release_areas[$ci_release]-${image_areas[*]}}"
    # The image's architectures and which program is this machine's are cmake/toolchains/'.
    require_cross_machine
    image_install
    # qemu runs the foreign programs, alone and in their containers; where it cannot, their rows
    # skip, saying why, and so the step fails.
    setup_cross_binfmt 2>"$ci_work/binfmt.err" || say "qemu's formats not enabled: $(cat "$ci_work/binfmt.err")"
    say "tools ready after $((SECONDS - start)) s"
    image_build
    say "built after $((SECONDS - start)) s"
    image_check_layout build/hello.oci.tar
    image_check_spdx
    # The runtimes' cgroups are the machine's, whatever the root: one step at a time makes them.
    take_lock /sys/fs/cgroup cgroups_lock
    for area in "${areas[@]}"; do
        system_tests "$area"
    done
    for area in "${image_areas[@]}"; do
        [[ " ${areas[*]} " == *" $area "* ]] ||
            say "$area: not run, as on every $ci_release machine (image_release_areas)"
    done
    say "built, checked and run in $((SECONDS - start)) s"
}
