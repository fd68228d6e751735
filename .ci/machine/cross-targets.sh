# shellcheck shell=bash
# Sourced by the step files: the cross targets, read from their toolchains in cmake/toolchains/,
# and whether this machine is the build machine they are for.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# Where the cross step builds, and the image and release steps take its programs.
# shellcheck disable=SC2034 # for the step files
cross_root=build-cross

# The packages of qemu's user emulation and its binfmt formats, by release: on Debian 12 the
# static qemu is qemu-user-static, which on 13 pulls in qemu-user and qemu-user-binfmt, and which
# unstable only has as a name they provide; a release not listed takes qemu-user-static.
declare -A qemu_user_packages=([sid]="qemu-user qemu-user-binfmt")
# Those of this machine's release.
# shellcheck disable=SC2034 # for the step files
read -ra qemu_packages <<<"${qemu_user_packages[$ci_release]-qemu-user-static}"

# The static qemu that runs CPU $1's programs: Debian 12's and 13's qemu-CPU-static, else
# (unstable's qemu-user) qemu-CPU.
qemu_program() {
    if [[ -x /usr/bin/qemu-$1-static ]]; then
        echo "/usr/bin/qemu-$1-static"
    else
        echo "/usr/bin/qemu-$1"
    fi
}

# The cross targets, one line each, as cmake/toolchains/facts.sh reads them from
# cmake/toolchains/ARCH.cmake: the columns named in the arguments, in that order, of arch (the
# Debian architecture), triple (the GNU triple of its cross compiler), cpu (qemu's, "-" where
# this machine runs it itself), googletest (where GoogleTest comes from, "package" or "source"),
# platform (the image's OCI platform) and machine (readelf's, which may hold spaces: last).
cross_targets() {
    cmake/toolchains/facts.sh cross "$@"
}

# The columns named after $1 of cross target $1, as cross_targets gives them.
cross_target() {
    local arch=$1 targets name rest
    shift
    targets=$(cross_targets arch "$@") || return
    while read -r name rest; do
        [[ $name == "$arch" ]] && { echo "$rest"; return; }
    done <<<"$targets"
    err "cmake/toolchains/ has no cross target $arch"
    return 1
}

# Why this machine cannot build and run the targets as cmake/toolchains/ state them, if it
# cannot: they are for a build machine of the one architecture whose file sets hello_native,
# which runs that one's programs and i386's itself and cross-builds the others.
cross_machine_lack() {
    local native
    native=$(cmake/toolchains/facts.sh native arch) || return
    [[ $native == "$ci_arch" ]] ||
        echo "cmake/toolchains/ are for a build machine of $native (hello_native); this one is $ci_arch"
}

# Fails, saying why, where this machine cannot: a step that ran nothing is no pass.
require_cross_machine() {
    local reason
    reason=$(cross_machine_lack)
    [[ -z $reason ]] || { err "cannot run here: $reason"; return 1; }
}

# Adds the foreign architectures of the targets whose GoogleTest is Debian's package, and i386's,
# whose tests run on its own libraries here.
add_cross_arches() {
    local targets arch gtest arches=(i386)
    targets=$(cross_targets arch googletest) || return
    while read -r arch gtest; do
        [[ $gtest != package || $arch == i386 ]] || arches+=("$arch")
    done <<<"$targets"
    add_arches "${arches[@]}"
}
