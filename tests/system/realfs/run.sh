# shellcheck shell=bash
# Sourced by tests/system/run.sh: the program and echo writing into real filesystems mounted
# for the run (the rows of the table beside this file): sshfs to a throwaway sshd and
# fuse-overlayfs, which report a lost line only at close, and for contrast a full tmpfs and a
# btrfs qgroup at its limit, which report it at write.
# shellcheck source=tests/system/fixtures/filesystems.sh disable=SC2154 # system_dir is run.sh's
. "$system_dir/fixtures/filesystems.sh"

# The sizes of the filesystems that are full (filled before the runs) and of those with room.
small=16k
roomy=1m

# sshfs over loopback: a remote folder on a full tmpfs, where the server's write fails after
# write(2) has returned, and one with room.
rows_sshfs() {
    local rows=("sshfs, remote full" "sshfs, remote with room") reason
    local remote=$PWD/remote mnt=$PWD/mnt/sshfs
    reason=$(fuse_lack sshfs)
    [[ -n $reason || -x /usr/sbin/sshd ]] || reason="no /usr/sbin/sshd (openssh-server)"
    [[ -z $reason ]] || { skip_rows "$reason" "${rows[@]}"; return; }
    mount_tmpfs "$remote" "$roomy"
    mkdir "$remote/room"
    mount_tmpfs "$remote/full" "$small"
    fill "$remote/full" "No space left on device"
    start_sshd "$PWD/ssh"
    start_fuse "$mnt" "$PWD/sshfs.log" sshfs -f -F /dev/null -p "$sshd_port" \
        -o "IdentityFile=\"$sshd_dir/client_key\"" -o IdentitiesOnly=yes -o BatchMode=yes \
        -o "UserKnownHostsFile=\"$sshd_dir/known_hosts\"" -o GlobalKnownHostsFile=/dev/null \
        -o StrictHostKeyChecking=yes -o ConnectTimeout=5 -o ServerAliveInterval=5 \
        -o ServerAliveCountMax=3 "$(id -un)@127.0.0.1:$remote"
    row "${rows[0]}" "$mnt/full" "$remote/full" create "$program"
    row "${rows[1]}" "$mnt/room" "$remote/room" create "$program"
}

# fuse-overlayfs, as rootless containers use it, with its upper layer on a full tmpfs and on
# one with room.
rows_overlay() {
    local rows=("fuse-overlayfs, upper layer full" "fuse-overlayfs, upper layer with room")
    local reason base=$PWD/overlay kind
    reason=$(fuse_lack fuse-overlayfs)
    [[ -z $reason ]] || { skip_rows "$reason" "${rows[@]}"; return; }
    mkdir -p "$base/lower"
    mount_tmpfs "$base/full" "$small"
    mount_tmpfs "$base/room" "$roomy"
    for kind in full room; do
        mkdir "$base/$kind/upper" "$base/$kind/work"
    done
    fill "$base/full" "No space left on device"
    for kind in full room; do
        start_fuse "$base/mnt-$kind" "$base/$kind.log" fuse-overlayfs -f \
            -o "lowerdir=$base/lower,upperdir=$base/$kind/upper,workdir=$base/$kind/work"
    done
    row "${rows[0]}" "$base/mnt-full" "$base/full/upper" create "$program"
    row "${rows[1]}" "$base/mnt-room" "$base/room/upper" create "$program"
}

# A plain local filesystem, full: the error comes at write.
rows_tmpfs() {
    mount_tmpfs "$PWD/tmpfs" "$small"
    fill "$PWD/tmpfs" "No space left on device"
    row "tmpfs, full" "$PWD/tmpfs" "$PWD/tmpfs" create "$program"
}

# A btrfs subvolume at its qgroup limit, on a loop device over a sparse file, which goes when
# the mount does (mount -o loop sets the device to clear itself).
rows_btrfs() {
    local row="btrfs, qgroup at its limit" base=$PWD/btrfs file dir=$PWD/btrfs/mnt/limited
    command -v mkfs.btrfs >/dev/null || { skip_rows "no mkfs.btrfs (btrfs-progs)" "$row"; return; }
    mkdir -p "$base/mnt"
    truncate -s 128M "$base/image"
    timeout 60 mkfs.btrfs -q "$base/image" >"$base/log" 2>&1 || { cat "$base/log" >&2; return 1; }
    if ! mount -t btrfs -o loop "$base/image" "$base/mnt" 2>"$base/log"; then
        skip_rows "cannot mount btrfs on a loop device: $(cat "$base/log")" "$row"
        return
    fi
    if ! timeout 60 btrfs quota enable "$base/mnt" 2>"$base/log"; then
        skip_rows "no btrfs quotas: $(cat "$base/log")" "$row"
        return
    fi
    timeout 60 btrfs subvolume create "$dir" >/dev/null
    timeout 60 btrfs qgroup limit 1M "$dir"
    # At the limit even creating or truncating a file fails, for the metadata it needs: the
    # files are made before and opened for appending.
    for file in hello hello-traced echo echo-traced; do
        : >"$dir/$file.out"
    done
    fill "$dir" "Disk quota exceeded"
    row "$row" "$dir" "$dir" append "$program"
}

# Every row runs, or skips saying why; program $1.
area_main() {
    local rows
    program=$1
    mkdir probe
    if ! mount -t tmpfs -o size=4k hello-realfs probe 2>log; then
        collect_lines rows table_names
        skip_rows "cannot mount: $(head -n 1 log)" "${rows[@]}"
        return
    fi
    umount probe
    say "the program: $program"
    rows_sshfs
    rows_overlay
    rows_tmpfs
    rows_btrfs
}
