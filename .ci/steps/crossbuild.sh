# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the crossbuild step, the package cross-built by sbuild for arm64
# as the archive's cross-build check builds it.
# shellcheck source=.ci/steps/package.sh
. .ci/steps/package.sh
# shellcheck source=.ci/machine/cross-targets.sh
. .ci/machine/cross-targets.sh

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
    check_program_machine "$2/root/usr/bin/hello" ELF64 "$crossbuild_arch"
    tests/system/smoke.sh "$(qemu_program "$cpu")" "$2/root/usr/bin/hello"
}

# The package cross-built by sbuild from a buildd tarball of release $1 and this machine's
# architecture, without tests, as the archive's cross-build check builds it; checked. In a
# subshell: the settings are for this build alone.
crossbuild_build() (
    local triple
    require_cross_machine || return
    triple=$(cross_target "$crossbuild_arch" triple)
    # What runs the target's program here.
    install_missing "${qemu_packages[@]}"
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
    run_each_release crossbuild_build
}
