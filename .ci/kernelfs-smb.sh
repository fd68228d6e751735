# shellcheck shell=bash
# Sourced by .ci/kernelfs-rows.sh: the SMB rows in the VM, ksmbd on its loopback serving a share
# on the full disk and one on the disk with room, and the kernel's client mounting them.

# ksmbd, its user the VM's user smb.
vm_ksmbd() {
    mkdir -p /etc/ksmbd
    cat >/etc/ksmbd/ksmbd.conf <<EOF
[global]
    bind interfaces only = yes
    interfaces = lo
[full]
    path = /srv/full/smb
    writeable = yes
[room]
    path = /srv/room/smb
    writeable = yes
EOF
    ksmbd.adduser -a smb -p hello-ci >/dev/null
    ksmbd.mountd
}

# The SMB shares, mounted side by side; those not mounted within 20 s are named in array
# smb_unmounted (the mount is left waiting: the VM powers off).
vm_smb_mounts() {
    local smb tries
    smb_unmounted=()
    for smb in full room; do
        mkdir -p "/net/smb/$smb"
        mount -t cifs -o username=smb,password=hello-ci,vers=3.1.1 "//127.0.0.1/$smb" \
            "/net/smb/$smb" >"/tmp/mount-$smb.log" 2>&1 &
    done
    for ((tries = 0; tries < 200; tries++)); do
        [[ -n $(jobs -pr) ]] || break
        sleep 0.1
    done
    for smb in full room; do
        mountpoint -q "/net/smb/$smb" || smb_unmounted+=("$smb")
    done
}

# Last, since a mount left waiting may hold the kernel up: a share that could not be mounted
# says so, and its row fails.
# shellcheck disable=SC2154 # smb_unmounted is vm_smb_mounts'
vm_smb_rows() {
    local share row
    vm_ksmbd
    vm_smb_mounts
    for share in "full share:full" "share with room:room"; do
        row="SMB 3, ${share%:*}"
        if [[ " ${smb_unmounted[*]} " == *" ${share#*:} "* ]]; then
            printf 'row\t%s\tnot mounted\n' "$row"
        else
            vm_row "$row" "/net/smb/${share#*:}" "/srv/${share#*:}/smb"
        fi
    done
}
