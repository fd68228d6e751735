# shellcheck shell=bash
# The VM's first process (/init runs it in /system, tests/system as the VM has it): the kernel's
# NFS server and ksmbd on the VM's loopback, exporting ext4 filesystems on the virtio disks, the
# kernel's clients mounting them, and ext4 quotas on the VM's own disk; then the rows, whose
# readings go to the second serial port, a line each: "ROW<TAB>WHO<TAB>READING", or
# "ROW<TAB>failed<TAB>WHY"; "end" after the last. However it ends, the VM powers off.
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C
system_area=kernelfs-vm system_dir=/system
# shellcheck source=tests/system/lib.sh
. lib.sh
# shellcheck source=tests/system/kernelfs/guest-servers.sh
. kernelfs/guest-servers.sh

# Where the host put the program.
program=/hello/bin/hello

# Row $1's readings on standard output, with the bytes stored in folder $2, once its runs end.
report() {
    local line
    wait "${row_pids[@]}"
    while IFS= read -r line; do
        printf '%s\t%s\n' "$1" "$line"
    done < <(row_readings "$1" "$2")
}

# Row $1: its runs writing into folder $2, stored in folder $3, as user $4 where given.
vm_row() {
    run_as=${4-} row_start "$1" "$2" create "$program" env
    report "$1" "$3"
}

# Put before a command, it waits for /run/gate before the exec, with descriptor 1 open.
gate=(sh -c 'while [ ! -e /run/gate ]; do sleep 0.1; done; exec "$@"' sh)

# The soft mounts: every run opens its file while the server runs, then waits at the gate
# while the server is stopped. The wait counts in a run's time: on a busy machine, stopping
# the server in a VM under emulation took past a plain run's 20 s.
soft_rows() {
    local vers pids=() file end now
    for vers in 3 4.2; do
        run_ceiling=180 row_start "NFSv$vers, soft mount, server stopped" \
            "/net/$vers/room/soft${vers%.*}" create "$program" "${gate[@]}"
        pids+=("${row_pids[@]}")
    done
    # Each run created its file before it waits; at most 120 s for all of them.
    clock_us end
    end=$((end + 120 * 1000000))
    for file in /srv/room/soft{3,4}/{hello,hello-traced,echo,echo-traced}.out; do
        while [[ ! -e $file ]]; do
            clock_us now
            ((now < end)) || { err "$file: not made within 120 s"; break; }
            sleep 0.1
        done
    done
    rpc.nfsd 0
    touch /run/gate
    for vers in 3 4.2; do
        row_pids=("${pids[@]}")
        report "NFSv$vers, soft mount, server stopped" "/srv/room/soft${vers%.*}"
    done
}

# The SMB rows, last, since a mount left waiting may hold the kernel up; a share that did not
# mount is its row's failure, at once.
smb_rows() {
    local share row
    smb_mounts
    for share in "full share:full" "share with room:room"; do
        row="SMB 3, ${share%:*}"
        if [[ " ${smb_unmounted[*]} " == *" ${share#*:} "* ]]; then
            printf '%s\tfailed\tthe share did not mount within 20 s: %s\n' "$row" \
                "$(tr '\n' ' ' <"/tmp/mount-${share#*:}.log")"
        else
            vm_row "$row" "/net/smb/${share#*:}" "/srv/${share#*:}/smb"
        fi
    done
}

rows() {
    local vers
    for vers in 3 4.2; do
        vm_row "NFSv$vers, full export" "/net/$vers/full/sync" /srv/full/sync
        vm_row "NFSv$vers, export over its quota" "/net/$vers/quota/over" /srv/quota/over
        vm_row "NFSv$vers, export under its quota" "/net/$vers/quota/under" /srv/quota/under
        vm_row "NFSv$vers, async export, full" "/net/$vers/full/async" /srv/full/async
    done
    vm_row "ext4, user at its quota" /srv/local/at /srv/local/at 1000
    vm_row "ext4, user below its quota" /srv/local/below /srv/local/below 1001
    soft_rows
    smb_rows
    echo end
}

power_off() {
    sync
    echo o >/proc/sysrq-trigger
    sleep 60
}
trap power_off EXIT
setup
quotas
nfsd
nfs_mounts
rows >/dev/ttyS1
