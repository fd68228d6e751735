# shellcheck shell=bash
# Sourced by .ci/kernelfs.sh: the kernelfs step's VM, Debian 13's stock kernel and an initramfs
# made from Debian 13's packages, kept between runs.
# shellcheck source=.ci/tarballs.sh
. .ci/tarballs.sh

# The VM's release: Debian 12's ksmbd oopses at a client's first open (opinfo_put, smb2_open).
kernelfs_suite=${ci_releases[1]}
# The kernel and what the rows run in the VM, beside the Essential packages.
kernelfs_packages=(linux-image-amd64 nfs-kernel-server ksmbd-tools cifs-utils quota strace iproute2
    kmod)
# The modules the rows load, with what they depend on; and folders kept whole, for what the
# kernel asks for only at run time (the SMB client's and server's ciphers and character sets).
kernelfs_modules=(virtio_pci virtio_blk ext4 quota_v2 loop nfsd nfsv3 nfsv4 cifs ksmbd)
kernelfs_keep=(crypto arch/x86/crypto lib fs/nls)
# What the VM never reads: documentation, messages, Python (nfs-common's scripts).
kernelfs_trim=(usr/share/doc usr/share/man usr/share/info usr/share/locale usr/share/zoneinfo
    usr/lib/python3 usr/lib/python3.13 var/cache/apt var/lib/apt/lists boot)
kernelfs_cache=/var/cache/hello-ci/kernelfs

# The modules after $2 and what they need, of the kernel in chroot $1, as paths under its
# modules folder.
kernelfs_module_files() {
    chroot "$1" modprobe -S "$kernelfs_release" --show-depends -a "${@:2}" |
        awk '$1 == "insmod" { print $2 }' | sed "s|^/lib/modules/$kernelfs_release/||" | sort -u
}

# Tarball $1 of the VM's kernel (vmlinuz), its release (release) and root filesystem
# (root.cpio, an uncompressed initramfs); only the modules the rows need are in it.
kernelfs_make_image() {
    local tar=$1 work=${1%.tar} modules files dir
    mkdir -p "$work"
    make_chroot "$kernelfs_suite" "$work/root" "${kernelfs_packages[@]}"
    kernelfs_release=$(cd "$work/root/usr/lib/modules" && echo *)
    modules=lib/modules/$kernelfs_release
    mapfile -t files < <(kernelfs_module_files "$work/root" "${kernelfs_modules[@]}")
    for dir in "${kernelfs_keep[@]}"; do
        files+=("kernel/$dir")
    done
    mv "$work/root/usr/$modules" "$work/modules"
    mkdir -p "$work/root/usr/$modules"
    (cd "$work/modules" && cp -a --parents -t "$work/root/usr/$modules" modules.builtin* \
        modules.order "${files[@]}")
    chroot "$work/root" depmod "$kernelfs_release"
    cp "$work/root/boot/vmlinuz-$kernelfs_release" "$work/vmlinuz"
    echo "$kernelfs_release" >"$work/release"
    (cd "$work/root" && rm -rf "${kernelfs_trim[@]}")
    (cd "$work/root" && find . | LC_ALL=C sort | cpio --quiet -o -H newc) >"$work/root.cpio"
    tar -C "$work" -cf "$tar" vmlinuz release root.cpio
}

# Unpacks the VM's kernel and initramfs, made first where missing or a week old, into folder
# $1 (vmlinuz, release, root.cpio).
kernelfs_image() {
    local dir=$1 key tar
    # One image for each list of what goes in it, named by the list's hash; a week old, it is
    # made again, with the kernel the archive has then.
    key=$(printf '%s\n' "${kernelfs_packages[@]}" "${kernelfs_modules[@]}" \
        "${kernelfs_keep[@]}" "${kernelfs_trim[@]}" | sha256sum | cut -c1-12)
    tar=$kernelfs_cache/$kernelfs_suite-$ci_arch-$key.tar
    ci_cached "$tar" kernelfs_make_image
    tar -C "$dir" -xf "$tar"
    say "the VM's kernel: Debian's $(<"$dir/release")"
}
