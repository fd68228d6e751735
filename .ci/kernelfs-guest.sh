# shellcheck shell=bash
# The kernelfs step's VM, as its first process (/init runs this in /ci): the kernel's NFS server
# and ksmbd on the VM's loopback, exporting ext4 filesystems on the step's virtio disks, and the
# kernel's clients mounting them; then the rows (.ci/kernelfs-rows.sh), whose results go to the
# second serial port, and power-off.
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C
ci_step=kernelfs-vm
# shellcheck source=.ci/kernelfs-rows.sh
. .ci/kernelfs-rows.sh

# The disks, in the step's order: each an ext4 filesystem mounted on /srv/NAME (the last on
# the VM's own /srv/local, not exported), its folders made by the step.
kernelfs_disks=(full room quota local)
# The users whose quotas the rows fill or leave room under, and the one ksmbd serves.
kernelfs_users=(over:1000 under:1001 smb:1002)
# A user's block limit on the quota filesystems, in KiB.
kernelfs_limit=64

vm_setup() {
    local disk letters=abcd i=0 user
    mount -t proc proc /proc
    mount -t sysfs sysfs /sys
    mount -t devtmpfs devtmpfs /dev
    mount -t tmpfs tmpfs /run
    mount -t tmpfs tmpfs /tmp
    modprobe -a virtio_pci virtio_blk ext4 quota_v2 nfsd nfsv3 nfsv4 cifs ksmbd
    ip link set lo up
    for user in "${kernelfs_users[@]}"; do
        echo "${user%:*}:x:${user#*:}:${user#*:}::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
        echo "${user%:*}:x:${user#*:}:" >>/etc/group
    done
    for disk in "${kernelfs_disks[@]}"; do
        mkdir -p "/srv/$disk"
        mount -t ext4 -o usrquota "/dev/vd${letters:i:1}" "/srv/$disk"
        i=$((i + 1))
    done
}

# Writes command $3's output as user $2 (uid) into file $1 until it fails with error text $4.
vm_write() {
    local error
    # shellcheck disable=SC2016 # expanded by that shell
    if error=$(setpriv --reuid="$2" --regid="$2" --clear-groups sh -c "$3"' 2>&1 >"$1"' sh "$1"); then
        return 1
    fi
    [[ $error == *": $4" ]] || { err "$1: writing it ended with '$error', not '$4'"; exit 1; }
}

# Fills folder $1 as user $2 (uid) until a write fails with error text $3: one large file, then
# files of one block, after a sync too, until the first fails: where too little is left for a
# large write's reserve, ext4 still gives a small file its block.
vm_fill() {
    local n=0 first
    vm_write "$1/fill" "$2" "cat /dev/zero" "$3" || { err "$1: filling it ended without an error"; exit 1; }
    while :; do
        first=$n
        while ((n < 1000)) && ! vm_write "$1/small$n" "$2" "head -c 1024 /dev/zero" "$3"; do
            n=$((n + 1))
        done
        sync
        n=$((n + 1))
        ((n - 1 != first)) || return 0
    done
}

vm_quotas() {
    local fs
    for fs in /srv/quota /srv/local; do
        setquota -u 1000 0 "$kernelfs_limit" 0 0 "$fs"
        setquota -u 1001 0 "$kernelfs_limit" 0 0 "$fs"
    done
    vm_fill /srv/full 0 "No space left on device"
    vm_fill /srv/quota/over 1000 "Disk quota exceeded"
    vm_fill /srv/local/at 1000 "Disk quota exceeded"
}

# The NFS server on 127.0.0.1, the grace period of NFSv4 as short as it goes.
vm_nfsd() {
    local squash=no_subtree_check,all_squash,anongid=1000
    cat >/etc/exports <<EOF
/srv/full/sync 127.0.0.1(rw,sync,$squash,anonuid=1000)
/srv/full/async 127.0.0.1(rw,async,$squash,anonuid=1000)
/srv/quota/over 127.0.0.1(rw,sync,$squash,anonuid=1000)
/srv/quota/under 127.0.0.1(rw,sync,$squash,anonuid=1001)
/srv/room/soft3 127.0.0.1(rw,sync,$squash,anonuid=1000)
/srv/room/soft4 127.0.0.1(rw,sync,$squash,anonuid=1000)
EOF
    mkdir -p /run/rpcbind
    rpcbind -w
    mount -t nfsd nfsd /proc/fs/nfsd
    echo 10 >/proc/fs/nfsd/nfsv4leasetime
    echo 10 >/proc/fs/nfsd/nfsv4gracetime
    exportfs -ra
    rpc.mountd
    rpc.nfsd -H 127.0.0.1 4
}

vm_mounts() {
    local vers path options
    for vers in 3 4.2; do
        for path in full/sync full/async quota/over quota/under "room/soft${vers%.*}"; do
            mkdir -p "/net/$vers/$path"
            options=vers=$vers
            [[ $vers != 3 ]] || options+=,nolock
            [[ $path != room/soft* ]] || options+=,soft,timeo=10,retrans=1
            mount -t nfs -o "$options" "127.0.0.1:/srv/$path" "/net/$vers/$path"
        done
    done
}

vm_main() {
    vm_setup
    vm_quotas
    vm_nfsd
    vm_mounts
    vm_rows >/dev/ttyS1
}

# However the script ends, the VM powers off; the step sees it if the rows ended too early.
vm_end() {
    sync
    echo o >/proc/sysrq-trigger
    sleep 60
}
trap vm_end EXIT
vm_main
