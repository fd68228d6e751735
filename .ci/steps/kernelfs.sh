# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the kernelfs step. Installs qemu, makes the VM's image where it is
# missing or a week old (Debian's stock kernel and an initramfs of Debian's packages, as
# tests/shared/vm.sh describes them), then runs the rows (ctest -L kernelfs).
# shellcheck source=.ci/machine/tarballs.sh
. .ci/machine/tarballs.sh
# shellcheck source=tests/shared/vm.sh
. tests/shared/vm.sh

# Why the step cannot run here, if it cannot: qemu or the kernel cannot be had.
kernelfs_lack() {
    if [[ $ci_arch != "$vm_arch" ]]; then
        # The image's packages are this machine's architecture's, its modules read by a
        # chroot that runs here.
        echo "the VM is $vm_arch's (tests/shared/vm.sh), and its image is made in a" \
            "chroot of this machine's architecture, $ci_arch"
    elif ! command -v qemu-system-x86_64 >/dev/null && ! has_apt_candidate qemu-system-x86; then
        echo "no qemu-system-x86_64, and no qemu-system-x86 package to install"
    elif [[ -z $(chroot_archive Debian) ]]; then
        echo "this machine's apt sources name no Debian archive"
    fi
}

# The release of the VM's kernel, which kernelfs_make_image reads from its chroot.
kernelfs_release=

# The modules after $2 and what they need, of the kernel in chroot $1, as paths under its
# modules folder.
kernelfs_module_files() {
    chroot "$1" modprobe -S "$kernelfs_release" --show-depends -a "${@:2}" |
        awk '$1 == "insmod" { print $2 }' | sed "s|^/lib/modules/$kernelfs_release/||" | sort -u
}

# Tarball $1 of the VM's kernel (vmlinuz), its release (release) and root filesystem
# (root.cpio, an uncompressed initramfs); only the modules the VM loads are in it.
kernelfs_make_image() {
    local tar=$1 work=${1%.tar} modules files dir listed
    mkdir -p "$work"
    make_chroot "$vm_suite" "$work/root" "${vm_packages[@]}"
    kernelfs_release=$(cd "$work/root/usr/lib/modules" && echo *)
    modules=lib/modules/$kernelfs_release
    listed=$(kernelfs_module_files "$work/root" "${vm_modules[@]}")
    mapfile -t files <<<"$listed"
    for dir in "${vm_keep[@]}"; do
        files+=("kernel/$dir")
    done
    mv "$work/root/usr/$modules" "$work/modules"
    mkdir -p "$work/root/usr/$modules"
    (cd "$work/modules" && cp -a --parents -t "$work/root/usr/$modules" modules.builtin* \
        modules.order "${files[@]}")
    chroot "$work/root" depmod "$kernelfs_release"
    cp "$work/root/boot/vmlinuz-$kernelfs_release" "$work/vmlinuz"
    echo "$kernelfs_release" >"$work/release"
    (cd "$work/root" && rm -rf "${vm_trim[@]}")
    (cd "$work/root" && find . | LC_ALL=C sort | cpio --quiet -o -H newc) >"$work/root.cpio"
    tar -C "$work" -cf "$tar" vmlinuz release root.cpio
}

step_kernelfs() {
    local reason
    reason=$(kernelfs_lack)
    # On a machine without them the step has run nothing, which is no pass.
    [[ -z $reason ]] || { err "cannot run here: $reason"; return 1; }
    install_missing qemu-system-x86 cpio e2fsprogs mmdebstrap
    # A week old, the image is made again, with the kernel the archive has then.
    make_cached "$vm_cache/$(vm_image_name "$vm_arch")" kernelfs_make_image
    system_tests kernelfs "$ci_work/build"
}
