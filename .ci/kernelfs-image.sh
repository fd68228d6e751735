# shellcheck shell=bash
# Sourced by .ci/kernelfs.sh: the kernelfs step's VM, Debian 12's stock kernel and an initramfs
# made from Debian 12's packages, kept between runs.
# shellcheck source=.ci/tarballs.sh
. .ci/tarballs.sh

# What the rows run in the VM, beside the Essential packages.
kernelfs_packages=(nfs-kernel-server ksmbd-tools cifs-utils quota strace iproute2 kmod)
# The modules the rows load, with what they depend on; and folders kept whole, for what the
# kernel asks for only at run time (the SMB client's and server's ciphers and character sets).
kernelfs_modules=(virtio_pci virtio_blk ext4 quota_v2 loop nfsd nfsv3 nfsv4 cifs ksmbd)
kernelfs_keep=(crypto arch/x86/crypto lib fs/nls)
# What the VM never reads: documentation, messages, Python (nfs-common's scripts).
kernelfs_trim=(usr/share/doc usr/share/man usr/share/info usr/share/locale usr/share/zoneinfo
    usr/lib/python3 usr/lib/python3.11 var/cache/apt var/lib/apt/lists)
kernelfs_cache=/var/cache/hello-ci/kernelfs

# The package of the kernel that linux-image-amd64 names in this machine's apt lists.
kernelfs_kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'
}

# Unpacks kernel package $2, downloaded into folder $1, there; its release goes in variable
# kernelfs_release.
kernelfs_unpack_kernel() {
    local dir=$1 package=$2 debs
    (cd "$dir" && { apt-get download "$package" || { apt-get update && apt-get download "$package"; }; }) \
        >"$dir/download.log" 2>&1 || {
        cat "$dir/download.log" >&2
        return 1
    }
    debs=("$dir"/*.deb)
    dpkg-deb -x "${debs[0]}" "$dir/kernel"
    kernelfs_release=${package#linux-image-}
}

# The modules after $2 and what they need, of the kernel in chroot $1, as paths under its
# modules folder.
kernelfs_module_files() {
    chroot "$1" modprobe -S "$kernelfs_release" --show-depends -a "${@:2}" |
        awk '$1 == "insmod" { print $2 }' | sed "s|^/lib/modules/$kernelfs_release/||" | sort -u
}

# Tarball $1 of the VM's kernel (vmlinuz) and root filesystem (root.cpio, an uncompressed
# initramfs) with kernel package $2; only the modules the rows need are in it.
kernelfs_make_image() {
    local tar=$1 package=$2 work=${1%.tar} modules files dir
    mkdir -p "$work"
    kernelfs_unpack_kernel "$work" "$package"
    make_chroot "$ci_release" "$work/root" "${kernelfs_packages[@]}"
    modules=lib/modules/$kernelfs_release
    mkdir -p "$work/root/usr/lib/modules"
    cp -a "$work/kernel/$modules" "$work/root/usr/lib/modules/"
    chroot "$work/root" depmod "$kernelfs_release"
    mapfile -t files < <(kernelfs_module_files "$work/root" "${kernelfs_modules[@]}")
    for dir in "${kernelfs_keep[@]}"; do
        files+=("kernel/$dir")
    done
    mv "$work/root/usr/$modules" "$work/modules"
    mkdir -p "$work/root/usr/$modules"
    (cd "$work/modules" && cp -a --parents -t "$work/root/usr/$modules" modules.builtin* \
        modules.order "${files[@]}")
    chroot "$work/root" depmod "$kernelfs_release"
    (cd "$work/root" && rm -rf "${kernelfs_trim[@]}")
    (cd "$work/root" && find . | LC_ALL=C sort | cpio --quiet -o -H newc) >"$work/root.cpio"
    cp "$work/kernel/boot/vmlinuz-$kernelfs_release" "$work/vmlinuz"
    tar -C "$work" -cf "$tar" vmlinuz root.cpio
}

# Unpacks the VM's kernel and initramfs, made first where missing or a week old, into folder
# $1 (vmlinuz, root.cpio).
kernelfs_image() {
    local dir=$1 package key tar
    package=$(kernelfs_kernel_package)
    # One image for each kernel and list of what goes in it, named by the list's hash.
    key=$(printf '%s\n' "$package" "${kernelfs_packages[@]}" "${kernelfs_modules[@]}" \
        "${kernelfs_keep[@]}" "${kernelfs_trim[@]}" | sha256sum | cut -c1-12)
    tar=$kernelfs_cache/$ci_release-$ci_arch-$key.tar
    ci_cached "$tar" kernelfs_make_image "$package"
    tar -C "$dir" -xf "$tar"
}
