# shellcheck shell=bash
# Sourced by .ci/step.sh: the kernelfs step. Debian 13's stock kernel, booted once under qemu
# (TCG) with no network but its loopback, runs the kernel's NFS server and ksmbd, mounts them
# with the kernel's clients and runs the installed program and /bin/echo into them and into
# ext4 quotas (.ci/kernelfs-guest.sh); the step checks what came out against its table.
# shellcheck source=.ci/realfs.sh
. .ci/realfs.sh
# shellcheck source=.ci/kernelfs-image.sh
. .ci/kernelfs-image.sh
# shellcheck source=.ci/kernelfs-table.sh
. .ci/kernelfs-table.sh

# The VM's disks, in the order it finds them: name, size, mke2fs's options and the folders
# made on it, for the rows (see the VM's exports).
kernelfs_disks=(
    "full 4M -m0 sync async smb"
    "room 16M -m0 soft3 soft4 smb"
    "quota 16M -m0,-O,quota,-E,quotatype=usrquota over under"
    "local 16M -m0,-O,quota,-E,quotatype=usrquota at below"
)
# The guest's files of .ci/: what the VM runs.
kernelfs_guest=(lib.sh realfs-run.sh kernelfs-rows.sh kernelfs-smb.sh kernelfs-guest.sh)
# A run's ceiling: the VM powers itself off well before.
kernelfs_timeout=900

# Why the step cannot run here, if it cannot: qemu or the kernel cannot be had.
kernelfs_lack() {
    if ! command -v qemu-system-x86_64 >/dev/null &&
        [[ -z $(apt-cache policy qemu-system-x86 2>/dev/null | awk '$1 == "Candidate:" && $2 != "(none)"') ]]; then
        echo "no qemu-system-x86_64, and no qemu-system-x86 package to install"
    elif [[ -z $(chroot_archive Debian) ]]; then
        echo "this machine's apt sources name no Debian archive"
    fi
}

# The VM's disk images in folder $1, each an ext4 filesystem written without mounting it
# (mke2fs -d) with its folders open to every user; their qemu options go in array drives.
kernelfs_make_disks() {
    local dir=$1 entry name size options folders folder
    drives=()
    for entry in "${kernelfs_disks[@]}"; do
        read -r name size options folders <<<"$entry"
        mkdir -p "$dir/$name.tree"
        for folder in $folders; do
            mkdir -m 777 "$dir/$name.tree/$folder"
        done
        # shellcheck disable=SC2046 # mke2fs's options, one a word
        mke2fs -q -F -t ext4 $(tr , ' ' <<<"$options") -d "$dir/$name.tree" "$dir/$name.img" \
            "$size" >/dev/null
        drives+=(-drive "file=$dir/$name.img,if=virtio,format=raw")
    done
}

# The initramfs in folder $1: the cached one, then /init, the guest's files and the program.
kernelfs_initrd() {
    local dir=$1 stage=$1/stage file
    mkdir -p "$stage/ci/.ci" "$stage/hello/bin"
    for file in "${kernelfs_guest[@]}"; do
        cp ".ci/$file" "$stage/ci/.ci/"
    done
    printf '#!/bin/bash\ncd /ci && exec bash .ci/kernelfs-guest.sh\n' >"$stage/init"
    chmod 755 "$stage/init"
    cp "$realfs_hello" "$stage/hello/bin/hello"
    chmod 755 "$stage/hello/bin/hello"
    mv "$dir/root.cpio" "$dir/initrd"
    (cd "$stage" && find . | LC_ALL=C sort | cpio --quiet -o -H newc) >>"$dir/initrd"
}

# Boots the VM with its results on the second serial port, file $1/results, and the console in
# $1/console.log.
kernelfs_boot() {
    local dir=$1 drives start=$SECONDS
    kernelfs_make_disks "$dir"
    # No KVM: where the machine is itself a VM, a KVM guest can hang at boot.
    if ! timeout "$kernelfs_timeout" qemu-system-x86_64 -accel tcg -cpu max -smp 2 -m 1024 \
        -nodefaults -no-reboot -display none -nic none -kernel "$dir/vmlinuz" \
        -initrd "$dir/initrd" -append "console=ttyS0 panic=-1 quiet" \
        -serial "file:$dir/console.log" -serial "file:$dir/results" "${drives[@]}" \
        </dev/null >"$dir/qemu.log" 2>&1; then
        cat "$dir/qemu.log" >&2
        tail -n 60 "$dir/console.log" >&2
        keep_log "$dir/console.log"
        err "qemu failed or ran past $kernelfs_timeout s"
        return 1
    fi
    say "the VM ran for $((SECONDS - start)) s"
}

step_kernelfs() {
    local kernelfs_work realfs_work realfs_hello reason start=$SECONDS
    reason=$(kernelfs_lack)
    if [[ -n $reason ]]; then
        say "skipped: $reason"
        return 0
    fi
    install_missing qemu-system-x86 cpio e2fsprogs mmdebstrap
    new_work kernelfs_work hello-kernelfs
    realfs_work=$kernelfs_work
    realfs_program
    kernelfs_image "$kernelfs_work"
    kernelfs_initrd "$kernelfs_work"
    kernelfs_boot "$kernelfs_work"
    kernelfs_check "$kernelfs_work/results" "$kernelfs_work/console.log"
    say "passed in $((SECONDS - start)) s"
}
