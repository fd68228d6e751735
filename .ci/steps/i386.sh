# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the i386 step, the package built by sbuild as the archive also
# builds it on i386.
# shellcheck source=.ci/steps/package.sh
. .ci/steps/package.sh
# shellcheck source=.ci/machine/cross-targets.sh
. .ci/machine/cross-targets.sh

# The i386 build in folder $1: its tests, files and Built-Using, and its static program, which
# this machine's kernel runs, run as a user runs it (work folder $2); then its autopkgtest in a
# fresh i386 chroot, whose /dev lets the FUSE table run, as sbuild's does not.
i386_check() {
    check_sbuild_tests "$(echo "$1"/*.build)"
    check_package "$1" "$2"
    check_program_machine "$2/root/usr/bin/hello" ELF32 i386
    tests/system/smoke.sh "$2/root/usr/bin/hello"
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
    check_sbuild_tests "$(echo "$1"/*.build)"
    check_package "$1" "$2"
    check_program_machine "$2/root/usr/bin/hello" ELF32 i386
}

# Builds the i386 package of release $1: this machine's release's with every check, another's with
# those that need no chroot of that release.
build_i386_release() {
    require_cross_machine || return
    if [[ $1 == "$ci_release" ]]; then
        i386_build "$1" i386_check
    else
        i386_build "$1" release_i386_check
    fi
}

step_i386() {
    run_each_release build_i386_release
}
