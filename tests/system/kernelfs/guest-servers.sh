# shellcheck shell=bash
# Sourced by tests/system/kernelfs/guest.sh: the VM's set-up, its disks filled or put under
# quotas, the kernel's NFS server and ksmbd on its loopback and the clients' mounts of them.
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

# The NFS server on 127.0.0.1, the grace period of NFSv4 as short as it goes. Every user is
# squashed to one without privileges, since root would pass by quotas.
nfsd() {
    local squash=no_subtree_check,all_squash,anongid=1000
    cat >/etc/exports <<EXPORTS
/srv/full/sync 127.0.0.1(rw,sync,$squash,anonuid=1000)
/srv/full/async 127.0.0.1(rw,async,$squash,anonuid=1000)
/srv/quota/over 127.0.0.1(rw,sync,$squash,anonuid=1000)
/srv/quota/under 127.0.0.1(rw,sync,$squash,anonuid=1001)
/srv/room/soft3 127.0.0.1(rw,sync,$squash,anonuid=1000)
/srv/room/soft4 127.0.0.1(rw,sync,$squash,anonuid=1000)
EXPORTS
    mkdir -p /run/rpcbind
    rpcbind -w
    mount -t nfsd nfsd /proc/fs/nfsd
    echo 10 >/proc/fs/nfsd/nfsv4leasetime
    echo 10 >/proc/fs/nfsd/nfsv4gracetime
    exportfs -ra
    rpc.mountd
    rpc.nfsd -H 127.0.0.1 4
}

nfs_mounts() {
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

# ksmbd serving a share on the full disk and one on the disk with room to the VM's user smb;
# the shares mounted side by side. Those not mounted within 20 s are named in array
# smb_unmounted; such a mount is left waiting, and the VM powers off all the same.
smb_mounts() {
    local smb tries pids=()
    mkdir -p /etc/ksmbd
    cat >/etc/ksmbd/ksmbd.conf <<CONFIG
[global]
    bind interfaces only = yes
    interfaces = lo
[full]
    path = /srv/full/smb
    writeable = yes
[room]
    path = /srv/room/smb
    writeable = yes
CONFIG
    ksmbd.adduser -a smb -p hello-ci >/dev/null
    ksmbd.mountd
    smb_unmounted=()
    for smb in full room; do
        mkdir -p "/net/smb/$smb"
        mount -t cifs -o username=smb,password=hello-ci,vers=3.1.1 "//127.0.0.1/$smb" \
            "/net/smb/$smb" >"/tmp/mount-$smb.log" 2>&1 &
        pids+=($!)
    done
    for ((tries = 0; tries < 200; tries++)); do
        process_alive "${pids[0]}" || process_alive "${pids[1]}" || break
        sleep 0.1
    done
    for smb in full room; do
        mountpoint -q "/net/smb/$smb" || smb_unmounted+=("$smb")
    done
}
