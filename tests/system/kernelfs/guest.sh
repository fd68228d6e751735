# shellcheck shell=bash
# The VM's first process (/init runs it in /system, tests/system as the VM has it): the kernel's
# NFS server and ksmbd on the VM's loopback, exporting ext4 filesystems on the virtio disks, the
# kernel's clients mounting them, and ext4 quotas on the VM's own disk; then the rows, whose
# readings go to the second serial port, a line each: "ROW<TAB>WHO<TAB>READING", or
# "ROW<TAB>failed<TAB>WHY"; "end" after the last. However it ends, the VM powers off.
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C
system_area=kernelfs-vm system_dir=/system
# shellcheck source=tests/system/lib/all.sh
. lib/all.sh
# shellcheck source=tests/system/fixtures/vm-servers.sh
. fixtures/vm-servers.sh

# Where the host put the program.
program=/hello/bin/hello

# Row $1's readings on standard output, with the bytes stored in folder $2, once its runs end.
report() {
    local line lines
    wait "${row_pids[@]}"
    collect_lines lines row_readings "$1" "$2"
    for line in "${lines[@]}"; do
        printf '%s\t%s\n' "$1" "$line"
    done
}

# Row $1: its runs writing into folder $2, stored in folder $3, as user $4 where given.
vm_row() {
    run_as=${4-} row_start "$1" "$2" create "$program" env
    report "$1" "$3"
}

# The folder that the server's side of the row being read (table.sh's cell) stores in.
row_stored() {
    echo "${cell[export]%% *}"
}

# The folder the row being read's runs write into: its mount, or for no client the folder the
# server's side stores in.
row_written() {
    if [[ ${cell[mount]} == - ]]; then
        row_stored
    else
        row_folder "${cell[condition]}" /net
    fi
}

# The row in `cell`, where its server runs throughout and its client is not SMB's.
plain_row() {
    local user=${cell[as]}
    [[ ${cell[server]} == runs && ${cell[mount]} != cifs* ]] || return 0
    [[ $user != - ]] || user=""
    vm_row "${cell[condition]}" "$(row_written)" "$(row_stored)" "$user"
}

# Put before a command, it waits for /run/gate before the exec, with descriptor 1 open.
gate=(sh -c 'while [ ! -e /run/gate ]; do sleep 0.1; done; exec "$@"' sh)

# Prints the row in `cell` where its server stops: its name, the folder its runs write into
# and its stored folder, tabs between.
stopping_row() {
    [[ ${cell[server]} == stops ]] || return 0
    printf '%s\t%s\t%s\n' "${cell[condition]}" "$(row_written)" "$(row_stored)"
}

# The rows whose server stops: every run opens its file while the server runs, then waits at
# the gate while the server is stopped. The wait counts in a run's time: on a busy machine,
# stopping the server in a VM under emulation took past a plain run's 20 s.
stopping_rows() {
    local row written stored pids=() file end now lines=() line
    collect_lines lines table_each_row "$table" stopping_row
    for line in "${lines[@]}"; do
        IFS=$'\t' read -r row written _ <<<"$line"
        run_ceiling=180 row_start "$row" "$written" create "$program" "${gate[@]}"
        pids+=("${row_pids[@]}")
    done
    # Each run created its file before it waits; at most 120 s for all of them.
    clock_us end
    end=$((end + 120 * 1000000))
    for line in "${lines[@]}"; do
        IFS=$'\t' read -r _ _ stored <<<"$line"
        for file in "$stored"/{hello,hello-traced,echo,echo-traced}.out; do
            while [[ ! -e $file ]]; do
                clock_us now
                ((now < end)) || { err "$file: not made within 120 s"; break; }
                sleep 0.1
            done
        done
    done
    rpc.nfsd 0
    touch /run/gate
    row_pids=("${pids[@]}")
    for line in "${lines[@]}"; do
        IFS=$'\t' read -r row _ stored <<<"$line"
        report "$row" "$stored"
    done
}

# The row in `cell` where its client is SMB's: last, since a mount left waiting may hold the
# kernel up; a share that did not mount is its row's failure, at once.
smb_row() {
    local name
    [[ ${cell[mount]} == cifs* ]] || return 0
    name=$(row_folder "${cell[condition]}" /net)
    name=${name#/net/}
    if [[ " ${smb_unmounted[*]} " == *" $name "* ]]; then
        printf '%s\tfailed\tthe share did not mount within 20 s: %s\n' "${cell[condition]}" \
            "$(tr '\n' ' ' <"/tmp/mount-$name.log")"
    else
        vm_row "${cell[condition]}" "$(row_written)" "$(row_stored)"
    fi
}

rows() {
    table_each_row "$table" plain_row
    stopping_rows
    smb_mounts
    table_each_row "$table" smb_row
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
