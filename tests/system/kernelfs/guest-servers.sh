# shellcheck shell=bash
# Sourced by tests/system/kernelfs/guest.sh: the VM's set-up, its disks filled or put under
# quotas, the kernel's NFS server and ksmbd on its loopback and the clients' mounts of them,
# each export and mount as the table's rows say.
# shellcheck disable=SC2154 # cell, the row that lib.sh's table reader gives
# shellcheck source=tests/system/kernelfs/vm.sh
. kernelfs/vm.sh

setup() {
    local entry name letters=abcdefgh i=0 user
    mount -t proc proc /proc
    mount -t sysfs sysfs /sys
    mount -t devtmpfs devtmpfs /dev
    # What udev would make, for the shell's process substitution.
    ln -s /proc/self/fd /dev/fd
    mount -t tmpfs tmpfs /run
    mount -t tmpfs tmpfs /tmp
    modprobe -a "${vm_modules[@]}"
    ip link set lo up
    for user in "${vm_users[@]}"; do
        echo "${user%:*}:x:${user#*:}:${user#*:}::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
        echo "${user%:*}:x:${user#*:}:" >>/etc/group
    done
    for entry in "${vm_disks[@]}"; do
        read -r name _ <<<"$entry"
        mkdir -p "/srv/$name"
        mount -t ext4 -o usrquota "/dev/vd${letters:i:1}" "/srv/$name"
        i=$((i + 1))
    done
}

quotas() {
    local fs
    for fs in /srv/quota /srv/local; do
        setquota -u 1000 0 "$vm_limit" 0 0 "$fs"
        setquota -u 1001 0 "$vm_limit" 0 0 "$fs"
    done
    fill /srv/full "No space left on device"
    fill /srv/quota/over "Disk quota exceeded" 1000
    fill /srv/local/at "Disk quota exceeded" 1000
}

# The table's rows, and where each is mounted in the VM.
table=kernelfs/table
row_mount() {
    echo "/net/${1//[^A-Za-z0-9]/_}"
}

# Prints the row in `cell`'s export line where the client is NFS: the folder, then the
# options the table gives and those of every export. Every user is squashed to one without
# privileges, since root would pass by quotas.
nfs_export() {
    local folder options
    [[ ${cell[mount]} == nfs* ]] || return 0
    read -r folder options <<<"${cell[export]}"
    echo "$folder 127.0.0.1($options,no_subtree_check,all_squash,anongid=1000)"
}

# The NFS server on 127.0.0.1, exporting what the table's NFS rows name, the grace period of
# NFSv4 as short as it goes.
nfsd() {
    table_each_row "$table" nfs_export | sort -u >/etc/exports
    mkdir -p /run/rpcbind
    rpcbind -w
    mount -t nfsd nfsd /proc/fs/nfsd
    echo 10 >/proc/fs/nfsd/nfsv4leasetime
    echo 10 >/proc/fs/nfsd/nfsv4gracetime
    exportfs -ra
    rpc.mountd
    rpc.nfsd -H 127.0.0.1 4
}

# The row in `cell` mounted by the kernel's NFS client, as the table says.
nfs_mount() {
    local type options dir
    read -r type options <<<"${cell[mount]}"
    [[ $type == nfs ]] || return 0
    dir=$(row_mount "${cell[condition]}")
    mkdir -p "$dir"
    mount -t nfs -o "$options" "127.0.0.1:${cell[export]%% *}" "$dir"
}

nfs_mounts() {
    table_each_row "$table" nfs_mount
}

# Prints the row in `cell`'s share where the client is SMB, as "NAME FOLDER OPTIONS".
smb_share() {
    local type options name
    read -r type options <<<"${cell[mount]}"
    [[ $type == cifs ]] || return 0
    name=$(row_mount "${cell[condition]}")
    echo "${name#/net/} ${cell[export]} $options"
}

# ksmbd serving a share for each SMB row to the VM's user smb; the shares mounted side by
# side. The rows whose shares did not mount within 20 s are named in array smb_unmounted;
# such a mount is left waiting, and the VM powers off all the same.
smb_mounts() {
    local share name folder options tries pids=() shares=()
    mapfile -t shares < <(table_each_row "$table" smb_share)
    mkdir -p /etc/ksmbd
    {
        printf '[global]\n    bind interfaces only = yes\n    interfaces = lo\n'
        for share in "${shares[@]}"; do
            read -r name folder _ <<<"$share"
            printf '[%s]\n    path = %s\n    writeable = yes\n' "$name" "$folder"
        done
    } >/etc/ksmbd/ksmbd.conf
    ksmbd.adduser -a smb -p hello-ci >/dev/null
    ksmbd.mountd
    smb_unmounted=()
    for share in "${shares[@]}"; do
        read -r name folder options <<<"$share"
        mkdir -p "/net/$name"
        mount -t cifs -o "username=smb,password=hello-ci,$options" "//127.0.0.1/$name" \
            "/net/$name" >"/tmp/mount-$name.log" 2>&1 &
        pids+=($!)
    done
    for ((tries = 0; tries < 200; tries++)); do
        jobs_running "${pids[@]}" || break
        sleep 0.1
    done
    for share in "${shares[@]}"; do
        read -r name _ <<<"$share"
        mountpoint -q "/net/$name" || smb_unmounted+=("$name")
    done
}

# Is one of the processes $1... still running?
jobs_running() {
    local pid
    for pid in "$@"; do
        ! process_alive "$pid" || return 0
    done
    return 1
}
