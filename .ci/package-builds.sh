# shellcheck shell=bash disable=SC2016 # the scripts in single quotes are for the chroots' shells
# Sourced by .ci/run: the package built as the archive also builds it, on i386 and cross-built.
# shellcheck source=.ci/chroot.sh
. .ci/chroot.sh
# shellcheck source=.ci/package.sh
. .ci/package.sh
# shellcheck source=.ci/cross.sh
. .ci/cross.sh

# A fresh minbase chroot of the archive checks' release (of architecture $chroot_arch where
# that is set) at $1/root, entered, holding a fresh clone at /src.
builds_enter() {
    local work=$1 start=$SECONDS
    make_chroot "$ci_release" "$work/$ci_release.tar"
    say "minbase chroot made in $((SECONDS - start)) s"
    chroot_enter "$work/root" "$ci_release" "$work/$ci_release.tar"
    rm -f "$work/$ci_release.tar"
    git clone --quiet . "$work/root/src"
}

# Program $1 is a fixed-address executable of ELF class $2 for machine $3, as its header says.
builds_check_machine() {
    local header
    header=$(readelf -h "$1")
    if ! grep -qE "^ +Class: +$2\$" <<<"$header" || ! grep -qE "^ +Machine: +$3\$" <<<"$header" ||
        ! grep -qE '^ +Type: +EXEC ' <<<"$header"; then
        err "$(printf '%s is not a %s %s executable:\n%s' "$1" "$2" "$3" "$header")"
        return 1
    fi
    say "$(basename "$1"): $(file -b "$1" | sed 's/, BuildID\[[^]]*\]=[0-9a-f]*//')"
}

# What build log $1 says of the layout and the tests, which must have run and passed with the
# FUSE rows built; and why any test of build folder $2 skipped.
builds_tests_ran() {
    build_summary "$1"
    if ! grep -qE '^100% tests passed, 0 tests failed out of [1-9]' "$1"; then
        err "$1 shows no passing run of the tests"
        return 1
    fi
    if ! grep -q 'FUSE test rows: on' "$1"; then
        err "$1: the FUSE test rows were not built"
        return 1
    fi
    if grep -q '(Skipped)' "$1"; then
        show_skip_reasons "$2"
    else
        echo "    no test skipped"
    fi
}

# The package built on i386 with its tests, in a fresh Debian 12 i386 chroot, as the archive's
# buildds build it; checked, installed and run there.
step_i386() {
    local work root start=$SECONDS part
    new_work work hello-i386
    root=$work/root
    # mmdebstrap asks it whether this machine runs i386 programs.
    install_missing arch-test
    chroot_arch=i386
    builds_enter "$work"
    logged "$work/i386-build-dep.log" chroot_run "$root" sh -euc '
        apt-get update
        cd /src && apt-get build-dep -y ./'
    # A buildd's 32-bit personality: uname, and so CMake, says i686 rather than the kernel's
    # x86_64.
    logged "$work/i386-build.log" chroot_run "$root" linux32 sh -euc \
        'cd /src && dpkg-buildpackage -us -uc -b'
    builds_tests_ran "$work/i386-build.log" "$root/src/obj-i686-linux-gnu"
    part=$SECONDS
    check_package "$root" chroot_run "$root"
    builds_check_machine "$root/hello" ELF32 "Intel 80386"
    logged "$work/i386-install.log" chroot_run "$root" sh -euc \
        'apt-get install -y /hello-strict_*.deb'
    check_program_run "$work" chroot_run "$root" hello
    say "package checked, installed and run in $((SECONDS - part)) s"
    chroot_leave_all
    say "built, tested, checked, installed and run in $((SECONDS - start)) s"
}

# The cross build's target architecture, and readelf's name of its machine.
crossbuild_arch=arm64
crossbuild_machine=AArch64

# In chroot $1, the cross toolchain and the build-dependencies for architecture $3, then the
# package for it, without tests; logs in $2.
crossbuild_build() {
    local root=$1 work=$2 arch=$3
    logged "$work/crossbuild-build-dep.log" chroot_run "$root" sh -euc '
        dpkg --add-architecture "$1"
        apt-get update
        apt-get install -y --no-install-recommends "crossbuild-essential-$1"
        cd /src && apt-get build-dep -y -a"$1" -Pcross,nocheck ./' sh "$arch"
    logged "$work/crossbuild-build.log" chroot_run "$root" sh -euc \
        'cd /src && dpkg-buildpackage -a"$1" -Pcross,nocheck -us -uc -b' sh "$arch"
    build_summary "$work/crossbuild-build.log"
    if ! grep -q 'Start-up layout' "$work/crossbuild-build.log"; then
        err "the cross build's log says nothing of the start-up layout"
        return 1
    fi
}

# The package cross-built in a fresh Debian 12 chroot of this machine's architecture, as the
# archive's cross-build check builds it; then an arm64 package, whose static program is an
# arm64 one that runs under qemu, with the cross toolchain's libraries in Built-Using.
step_crossbuild() {
    local work root arch triple cpu deb start=$SECONDS part
    read -r arch triple cpu _ <<<"$(cross_target "$crossbuild_arch")"
    new_work work hello-crossbuild
    root=$work/root
    # What runs the target's program here.
    install_missing qemu-user-static
    builds_enter "$work"
    crossbuild_build "$root" "$work" "$arch"
    part=$SECONDS
    deb=$(echo "$root"/hello-strict_*.deb)
    if [[ $(dpkg-deb -f "$deb" Architecture) != "$arch" ]]; then
        err "$deb is for $(dpkg-deb -f "$deb" Architecture), not $arch"
        return 1
    fi
    # The cross compiler links its own copies of the C library and the C++ runtime.
    package_cxx=$triple-g++ package_dev_suffix=-$arch-cross check_package "$root" chroot_run "$root"
    builds_check_machine "$root/hello" ELF64 "$crossbuild_machine"
    # As installed, so with its mode: qemu runs no file without an execute bit.
    dpkg-deb -x "$deb" "$work/installed"
    check_program_run "$work" "qemu-$cpu-static" "$work/installed/usr/bin/hello"
    say "package checked and run in $((SECONDS - part)) s"
    chroot_leave_all
    say "built and checked in $((SECONDS - start)) s"
}
