# shellcheck shell=bash disable=SC2016 # the scripts in single quotes are for the chroots' shells
# Sourced by .ci/run: the package built as the archive also builds it, on i386 and cross-built.

# A fresh Debian 12 minbase chroot (of architecture $chroot_arch where that is set) at $1/root,
# entered with what the tests need mounted, holding a fresh clone at /src. It keeps packages in
# cache $2 of its own, since apt locks a cache while it downloads and chroots of other steps
# may be using theirs. Progress lines start with $3.
builds_enter() {
    local work=$1 cache=$2 label=$3 start=$SECONDS
    make_chroot bookworm "$work/bookworm.tar"
    echo "$label: minbase chroot made in $((SECONDS - start)) s"
    cleanroom_enter "$work/bookworm.tar" "$work/root" "$cache"
    rm -f "$work/bookworm.tar"
    git clone --quiet . "$work/root/src"
}

# Command $2... run as a user runs the program, its output kept in folder $1: exactly the line
# and status 0; status 1 and a message on /dev/full.
builds_check_run() {
    local dir=$1 status=0
    shift
    "$@" >"$dir/hello.out" || status=$?
    if ((status != 0)) || ! cmp -s "$dir/hello.out" <(printf 'Hello\n'); then
        echo "builds: $*: exit $status, wrote:"
        od -c "$dir/hello.out"
        return 1
    fi
    "$@" >/dev/full 2>"$dir/full.err" || status=$?
    if ((status != 1)) || [[ ! -s $dir/full.err ]]; then
        echo "builds: $*: exit $status on /dev/full, saying '$(cat "$dir/full.err")'"
        return 1
    fi
    echo "builds: $*: wrote Hello, exit 0; on /dev/full exit 1, '$(cat "$dir/full.err")'"
}

# Program $1 is a fixed-address executable of ELF class $2 for machine $3, as its header says.
builds_check_machine() {
    local header
    header=$(readelf -h "$1")
    if ! grep -qE "^ +Class: +$2\$" <<<"$header" || ! grep -qE "^ +Machine: +$3\$" <<<"$header" ||
        ! grep -qE '^ +Type: +EXEC ' <<<"$header"; then
        printf 'builds: %s is not a %s %s executable:\n%s\n' "$1" "$2" "$3" "$header"
        return 1
    fi
    echo "builds: $(basename "$1"): $(file -b "$1" | sed 's/, BuildID\[[^]]*\]=[0-9a-f]*//')"
}

# What build log $1 says of the layout and the tests, which must have run and passed with the
# FUSE rows built; and why any test of build folder $2 skipped.
builds_tests_ran() {
    grep -E 'Start-up layout|FUSE test rows|tests passed|\(Skipped\)' "$1" |
        sed 's/^[[:space:]]*/    /'
    if ! grep -qE '^100% tests passed, 0 tests failed out of [1-9]' "$1"; then
        echo "builds: $1 shows no passing run of the tests"
        return 1
    fi
    if ! grep -q 'FUSE test rows: on' "$1"; then
        echo "builds: $1: the FUSE test rows were not built"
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
step_i386() (
    local work root start=$SECONDS part
    work=$(mktemp -d /var/tmp/hello-i386.XXXXXX)
    root=$work/root
    trap 'cleanroom_leave; rm -rf --one-file-system "$work"' EXIT
    # mmdebstrap asks it whether this machine runs i386 programs.
    install_missing arch-test
    chroot_arch=i386 builds_enter "$work" bookworm-i386 i386
    cleanroom_logged "$work/i386-build-dep.log" chroot_run "$root" sh -euc '
        apt-get update
        cd /src && apt-get build-dep -y ./'
    # A buildd's 32-bit personality: uname, and so CMake, says i686 rather than the kernel's
    # x86_64.
    cleanroom_logged "$work/i386-build.log" chroot_run "$root" linux32 sh -euc \
        'cd /src && dpkg-buildpackage -us -uc -b'
    builds_tests_ran "$work/i386-build.log" "$root/src/obj-i686-linux-gnu"
    part=$SECONDS
    check_package "$root" chroot_run "$root"
    builds_check_machine "$root/hello" ELF32 "Intel 80386"
    cleanroom_logged "$work/i386-install.log" chroot_run "$root" sh -euc \
        'apt-get install -y /hello-strict_*.deb'
    builds_check_run "$work" chroot_run "$root" hello
    echo "i386: package checked, installed and run in $((SECONDS - part)) s"
    cleanroom_leave
    echo "i386: built, tested, checked, installed and run in $((SECONDS - start)) s"
)

# The cross build's target: Debian architecture, GNU triple, readelf's name of the machine and
# qemu's of the CPU.
crossbuild_target="arm64 aarch64-linux-gnu AArch64 aarch64"

# In chroot $1, the cross toolchain and the build-dependencies for architecture $3, then the
# package for it, without tests; logs in $2.
crossbuild_build() {
    local root=$1 work=$2 arch=$3
    cleanroom_logged "$work/crossbuild-build-dep.log" chroot_run "$root" sh -euc '
        dpkg --add-architecture "$1"
        apt-get update
        apt-get install -y --no-install-recommends "crossbuild-essential-$1"
        cd /src && apt-get build-dep -y -a"$1" -Pcross,nocheck ./' sh "$arch"
    cleanroom_logged "$work/crossbuild-build.log" chroot_run "$root" sh -euc \
        'cd /src && dpkg-buildpackage -a"$1" -Pcross,nocheck -us -uc -b' sh "$arch"
    grep 'Start-up layout' "$work/crossbuild-build.log" | sed 's/^/    /'
}

# The package cross-built in a fresh Debian 12 chroot of this machine's architecture, as the
# archive's cross-build check builds it; then an arm64 package, whose static program is an
# arm64 one that runs under qemu, with the cross toolchain's libraries in Built-Using.
step_crossbuild() (
    local work root arch triple machine cpu deb start=$SECONDS part
    read -r arch triple machine cpu <<<"$crossbuild_target"
    work=$(mktemp -d /var/tmp/hello-crossbuild.XXXXXX)
    root=$work/root
    trap 'cleanroom_leave; rm -rf --one-file-system "$work"' EXIT
    # What runs the target's program here.
    install_missing qemu-user-static
    builds_enter "$work" "bookworm-cross-$arch" crossbuild
    crossbuild_build "$root" "$work" "$arch"
    part=$SECONDS
    deb=$(echo "$root"/hello-strict_*.deb)
    if [[ $(dpkg-deb -f "$deb" Architecture) != "$arch" ]]; then
        echo "crossbuild: $deb is for $(dpkg-deb -f "$deb" Architecture), not $arch"
        return 1
    fi
    # The cross compiler links its own copies of the C library and the C++ runtime.
    package_cxx=$triple-g++ package_dev_suffix=-$arch-cross check_package "$root" chroot_run "$root"
    builds_check_machine "$root/hello" ELF64 "$machine"
    # As installed, so with its mode: qemu runs no file without an execute bit.
    dpkg-deb -x "$deb" "$work/installed"
    builds_check_run "$work" "qemu-$cpu-static" "$work/installed/usr/bin/hello"
    echo "crossbuild: package checked and run in $((SECONDS - part)) s"
    cleanroom_leave
    echo "crossbuild: built and checked in $((SECONDS - start)) s"
)
