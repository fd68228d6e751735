# shellcheck shell=bash
# Sourced by .ci/step.sh: the package built by sbuild as the archive also builds it, on i386 and
# cross-built for arm64.
# shellcheck source=.ci/package.sh
. .ci/package.sh
# shellcheck source=.ci/cross.sh
. .ci/cross.sh

# Program $1 is a fixed-address executable of ELF class $2 for the machine of architecture $3
# (a cross target), as its header says.
builds_check_machine() {
    local header machine
    machine=$(cross_target "$3" machine) || return 1
    header=$(readelf -h "$1")
    if ! grep -qE "^ +Class: +$2\$" <<<"$header" ||
        ! grep -qE "^ +Machine: +$machine\$" <<<"$header" ||
        ! grep -qE '^ +Type: +EXEC ' <<<"$header"; then
        err "$(printf '%s is not a %s %s executable:\n%s' "$1" "$2" "$machine" "$header")"
        return 1
    fi
    say "$(basename "$1"): $(file -b "$1" | sed 's/, BuildID\[[^]]*\]=[0-9a-f]*//')"
}

# The i386 build in folder $1: its tests, files and Built-Using, and its static program, which
# this machine's kernel runs, run as a user runs it (work folder $2); then its autopkgtest in a
# fresh i386 chroot, whose /dev lets the FUSE table run, as sbuild's does not.
i386_check() {
    sbuild_tests_ran "$(echo "$1"/*.build)"
    check_package "$1" "$2"
    builds_check_machine "$2/root/usr/bin/hello" ELF32 i386
    .ci/smoke.sh "$2/root/usr/bin/hello"
    package_chroot_test "$ci_release" "$PWD/$1"/hello-strict_*.deb "$2"/hello-strict_*.dsc "$2"
}

# The package built with its tests by sbuild from an i386 buildd tarball of release $1, under
# the 32-bit personality an i386 build machine has, so that uname, and so CMake, says i686;
# then check $2 on it. In a subshell: the settings are for this build alone.
i386_build() (
    # mmdebstrap asks it whether this machine runs i386 programs.
    install_missing arch-test
    chroot_arch=i386
    package_personality=(linux32)
    sbuild_build "$1-i386" "$1" "$2" --arch=i386
)

# The checks of an i386 build of another release than this machine's: those that need no
# chroot of that release.
release_i386_check() {
    sbuild_tests_ran "$(echo "$1"/*.build)"
    check_package "$1" "$2"
    builds_check_machine "$2/root/usr/bin/hello" ELF32 i386
}

# The i386 build of release $1: this machine's release's with every check, another's with those
# that need no chroot of that release.
i386_release() {
    cross_machine_fits || return
    if [[ $1 == "$ci_release" ]]; then
        i386_build "$1" i386_check
    else
        i386_build "$1" release_i386_check
    fi
}

step_i386() {
    each_release i386_release
}

# The cross build's target architecture.
crossbuild_arch=arm64

# The cross build in folder $1 (work folder $2): an arm64 package whose static program is an
# arm64 one that runs under qemu, with the cross toolchain's libraries in Built-Using.
crossbuild_check() {
    local deb cpu
    cpu=$(cross_target "$crossbuild_arch" cpu)
    build_summary "$(echo "$1"/*.build)"
    if ! grep -q 'Start-up layout' "$1"/*.build; then
        err "the cross build's log says nothing of the start-up layout"
        return 1
    fi
    deb=$(echo "$1"/hello-strict_*.deb)
    if [[ $(dpkg-deb -f "$deb" Architecture) != "$crossbuild_arch" ]]; then
        err "$deb is for $(dpkg-deb -f "$deb" Architecture), not $crossbuild_arch"
        return 1
    fi
    check_package "$1" "$2"
    builds_check_machine "$2/root/usr/bin/hello" ELF64 "$crossbuild_arch"
    .ci/smoke.sh "qemu-$cpu-static" "$2/root/usr/bin/hello"
}

# The package cross-built by sbuild from a buildd tarball of release $1 and this machine's
# architecture, without tests, as the archive's cross-build check builds it; checked. In a
# subshell: the settings are for this build alone.
crossbuild_build() (
    local triple
    cross_machine_fits || return
    triple=$(cross_target "$crossbuild_arch" triple)
    # What runs the target's program here.
    install_missing qemu-user-static
    # The cross compiler links its own copies of the C library and the C++ runtime.
    package_cxx=$triple-g++
    package_dev_suffix=-$crossbuild_arch-cross
    # A cross build resolves with apt's solver, which sbuild copies from this machine into a
    # chroot that lacks it: one of another release could not run that copy.
    sbuild_tarball_packages=(apt-utils)
    sbuild_build "$1-$crossbuild_arch-cross" "$1" crossbuild_check \
        --host="$crossbuild_arch" --profiles=cross,nocheck
)

step_crossbuild() {
    each_release crossbuild_build
}
