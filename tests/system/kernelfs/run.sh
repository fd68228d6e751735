# shellcheck shell=bash
# Sourced by tests/system/run.sh: the kernelfs rows. Debian's stock kernel, booted under qemu
# (TCG) with no network device, runs the kernel's NFS server and ksmbd on its loopback, mounts
# them with the kernel's clients and runs the program and echo into them and into ext4 quotas
# (guest.sh); what it reports is checked here against the table. The image is the one CI's
# kernelfs step keeps (tests/shared/vm.sh says where); the VM's disks and the rest are made here.
# shellcheck source=tests/shared/vm.sh disable=SC2154 # system_dir is run.sh's
. "$system_dir/../shared/vm.sh"

# A run's ceiling: the VM powers itself off well before.
vm_timeout=900

# Why the rows cannot run here, if they cannot.
vm_lack() {
    local arch
    arch=$(dpkg --print-architecture 2>/dev/null) || arch=unknown
    if [[ $arch != "$vm_arch" ]]; then
        echo "the VM is $vm_arch's, and the program it runs is the build's, this machine's: $arch"
    elif ! command -v qemu-system-x86_64 >/dev/null; then
        echo "no qemu-system-x86_64 (qemu-system-x86)"
    elif ! command -v mke2fs >/dev/null || ! command -v cpio >/dev/null; then
        echo "no mke2fs or cpio (e2fsprogs, cpio)"
    elif [[ ! -e $vm_image ]]; then
        echo "no VM image $vm_image (bash .ci/run kernelfs makes it)"
    fi
}

# The VM's disk images in the work folder, each an ext4 filesystem written without mounting it
# (mke2fs -d) with its folders open to every user; their qemu options go in array drives.
make_disks() {
    local entry name size options folders folder
    drives=()
    for entry in "${vm_disks[@]}"; do
        read -r name size options folders <<<"$entry"
        mkdir -p "disks/$name"
        for folder in $folders; do
            mkdir -m 777 "disks/$name/$folder"
        done
        # shellcheck disable=SC2046 # mke2fs's options, one a word
        mke2fs -q -F -t ext4 $(tr , ' ' <<<"$options") -d "disks/$name" "disks/$name.img" \
            "$size" >/dev/null
        # qemu reads a comma in a value as the option's end; doubled, it is the comma.
        drives+=(-drive "file=${PWD//,/,,}/disks/$name.img,if=virtio,format=raw")
    done
}

# The initramfs: the image's, then /init, tests/system as /system (tests/shared beside it) and
# the program.
make_initrd() {
    mkdir -p stage/system/kernelfs stage/system/fixtures stage/shared stage/hello/bin
    cp -r "$system_dir/lib" stage/system/
    cp "$system_dir"/fixtures/{fill,vm-servers}.sh stage/system/fixtures/
    cp "$system_dir"/../shared/{say,table,servers,processes,vm}.sh stage/shared/
    cp "$system_dir"/kernelfs/{guest.sh,table} stage/system/kernelfs/
    printf '#!/bin/bash\ncd /system && exec bash kernelfs/guest.sh\n' >stage/init
    chmod 755 stage/init
    cp "$program" stage/hello/bin/hello
    chmod 755 stage/hello/bin/hello
    mv root.cpio initrd
    (cd stage && find . | LC_ALL=C sort | cpio --quiet -o -H newc) >>initrd
}

# Boots the VM with its results on the second serial port, file results, and the console in
# console.log; says how it ended.
boot() {
    local start=$SECONDS
    # No KVM: where the machine is itself a VM, a KVM guest can hang at boot. One host thread
    # for both vCPUs: with a thread each, one vCPU went on running an int3 that the other had
    # just patched back to the instruction (a static key's), and the kernel oopsed on it.
    if timeout "$vm_timeout" qemu-system-x86_64 -accel tcg,thread=single -cpu max -smp 2 \
        -m 1024 -nodefaults -no-reboot -display none -nic none -kernel vmlinuz -initrd initrd \
        -append "console=ttyS0 panic=-1 quiet" -serial file:console.log \
        -serial file:results "${drives[@]}" </dev/null >qemu.log 2>&1; then
        say "the VM ran for $((SECONDS - start)) s"
        return
    fi
    cat qemu.log >&2
    tail -n 60 console.log >&2
    err "qemu failed or ran past $vm_timeout s, after $((SECONDS - start)) s"
}

area_main() {
    local reason drives rows
    program=$1
    vm_image=${HELLO_VM_IMAGE:-$vm_cache/$(vm_image_name "$vm_arch")}
    reason=$(vm_lack)
    if [[ -n $reason ]]; then
        collect_lines rows table_names
        skip_rows "$reason" "${rows[@]}"
        return
    fi
    tar -xf "$vm_image"
    say "the VM's kernel: Debian's $(<release); the program: $program"
    make_disks
    make_initrd
    : >results
    boot
    # A fixture in the VM that could not make its condition (a disk that would not fill) is
    # its fault, not a row's.
    if tr -d '\r' <console.log | grep ': fixture .*: FAILED: ' >fixture.log; then
        fixture_failed "in the VM" "$(<fixture.log)"
    fi
    if ! tr -d '\r' <results | grep -qx end; then
        tail -n 60 console.log >&2
        fail_row "the VM" "it stopped before its last row"
    fi
    check_reported < <(tr -d '\r' <results)
}
