# shellcheck shell=bash
# Sourced by the kernelfs area on both sides of the VM (run.sh, guest.sh) and by the CI step
# that makes the VM's image (.ci/kernelfs.sh): what the VM is, stated once.
# shellcheck disable=SC2034 # each used by one of those

# The release of the VM's kernel and userland: Debian 12's ksmbd oopses at a client's first
# open (opinfo_put, smb2_open).
vm_suite=trixie
# The kernel and what the rows run in the VM, beside the Essential packages.
vm_packages=(linux-image-amd64 nfs-kernel-server ksmbd-tools cifs-utils quota strace iproute2
    kmod)
# The modules the VM loads, with what they depend on; and folders kept whole, for what the
# kernel asks for only at run time (the SMB client's and server's ciphers and character sets).
vm_modules=(virtio_pci virtio_blk ext4 quota_v2 nfsd nfsv3 nfsv4 cifs ksmbd)
vm_keep=(crypto arch/x86/crypto lib fs/nls)
# What the VM never reads: documentation, messages, Python (nfs-common's scripts).
vm_trim=(usr/share/doc usr/share/man usr/share/info usr/share/locale usr/share/zoneinfo
    usr/lib/python3 usr/lib/python3.13 var/cache/apt var/lib/apt/lists boot)
# Where CI keeps the image (the kernel and an initramfs of the rest), made by its kernelfs step.
vm_cache=/var/cache/hello-ci/kernelfs

# The disks, in the order the VM finds them (vda, vdb, ...): name, size, mke2fs's options and
# the folders made on it. Each is ext4, mounted in the VM on /srv/NAME; "local" is the VM's own
# and not exported.
vm_disks=(
    "full 4M -m0 sync async smb"
    "room 16M -m0 soft3 soft4 smb"
    "quota 16M -m0,-O,quota,-E,quotatype=usrquota over under"
    "local 16M -m0,-O,quota,-E,quotatype=usrquota at below"
)
# The users whose quotas the rows fill or leave room under, and the one ksmbd serves.
vm_users=(over:1000 under:1001 smb:1002)
# A user's block limit on the quota filesystems, in KiB.
vm_limit=64

# The image's file name for architecture $1: one image for each list of what goes in it, named
# by the list's hash.
vm_image_name() {
    local key
    key=$(printf '%s\n' "${vm_packages[@]}" "${vm_modules[@]}" "${vm_keep[@]}" "${vm_trim[@]}" |
        sha256sum | cut -c1-12)
    echo "$vm_suite-$1-$key.tar"
}
