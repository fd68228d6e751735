# shellcheck shell=bash
# Sourced by .ci/run: the realfs step. The installed program writes into real filesystems
# mounted for the run, beside /bin/echo: sshfs to a throwaway sshd and fuse-overlayfs, which
# report a lost line only at close, and for contrast a full tmpfs and a btrfs qgroup at its
# limit, which report it at write. Servers listen on 127.0.0.1 only and are stopped by process
# id; the mounts go with the step's mount namespace, and the loop device with its mount.
# shellcheck source=.ci/realfs-run.sh
. .ci/realfs-run.sh
# shellcheck source=.ci/realfs-sshd.sh
. .ci/realfs-sshd.sh

# The sizes of the filesystems that are full (filled before the runs) and of those with room.
realfs_small=16k
realfs_roomy=1m

# The program: HELLO_PROGRAM, or this tree's, built in the work folder (the tree's own build
# folder keeps its tests) and installed there as cmake --install puts it.
realfs_program() {
    local build=$realfs_work/build
    if [[ -n ${HELLO_PROGRAM-} ]]; then
        realfs_hello=$HELLO_PROGRAM
    else
        # shellcheck disable=SC2016 # expanded by that shell
        logged "$realfs_work/build.log" sh -c 'cmake --preset default -B "$1" -DBUILD_TESTING=OFF &&
            cmake --build "$1" --parallel 4 && cmake --install "$1" --prefix "$2"' \
            sh "$build" "$realfs_work/prefix"
        realfs_hello=$realfs_work/prefix/bin/hello
    fi
    say "the program: $realfs_hello"
}

# sshfs over loopback: a remote folder on a full tmpfs, where the server's write fails after
# write(2) has returned, and one with room.
realfs_sshfs() {
    local rows=("sshfs, remote full" "sshfs, remote with room") reason
    local remote=$realfs_work/remote ssh=$realfs_work/ssh mnt=$realfs_work/mnt/sshfs
    reason=$(fuse_lack sshfs)
    [[ -n $reason || -x /usr/sbin/sshd ]] || reason="no /usr/sbin/sshd (openssh-server)"
    if [[ -n $reason ]]; then
        realfs_skip "$reason" "${rows[@]}"
        return 0
    fi
    realfs_tmpfs "$remote" "$realfs_roomy"
    mkdir "$remote/room"
    realfs_tmpfs "$remote/full" "$realfs_small"
    realfs_fill "$remote/full" "No space left on device"
    start_sshd "$ssh"
    start_fuse "$mnt" "$realfs_work/sshfs.log" sshfs -f -F /dev/null -p "$sshd_port" \
        -o IdentityFile="$ssh/client_key" -o IdentitiesOnly=yes -o BatchMode=yes \
        -o UserKnownHostsFile="$ssh/known_hosts" -o GlobalKnownHostsFile=/dev/null \
        -o StrictHostKeyChecking=yes -o ConnectTimeout=5 -o ServerAliveInterval=5 \
        -o ServerAliveCountMax=3 "$(id -un)@127.0.0.1:$remote"
    realfs_row "${rows[0]}" "$mnt/full" "$remote/full" create 1 "Input/output error" "" close
    realfs_row "${rows[1]}" "$mnt/room" "$remote/room" create 0 "" $'Hello\n' none
}

# fuse-overlayfs, as rootless containers use it, with its upper layer on a full tmpfs and on
# one with room.
realfs_overlay() {
    local rows=("fuse-overlayfs, upper layer full" "fuse-overlayfs, upper layer with room")
    local reason base=$realfs_work/overlay kind
    reason=$(fuse_lack fuse-overlayfs)
    if [[ -n $reason ]]; then
        realfs_skip "$reason" "${rows[@]}"
        return 0
    fi
    mkdir -p "$base/lower"
    realfs_tmpfs "$base/full" "$realfs_small"
    realfs_tmpfs "$base/room" "$realfs_roomy"
    for kind in full room; do
        mkdir "$base/$kind/upper" "$base/$kind/work"
    done
    realfs_fill "$base/full" "No space left on device"
    for kind in full room; do
        start_fuse "$base/mnt-$kind" "$base/$kind.log" fuse-overlayfs -f \
            -o "lowerdir=$base/lower,upperdir=$base/$kind/upper,workdir=$base/$kind/work"
    done
    realfs_row "${rows[0]}" "$base/mnt-full" "$base/full/upper" create 1 \
        "No space left on device" "" close
    realfs_row "${rows[1]}" "$base/mnt-room" "$base/room/upper" create 0 "" $'Hello\n' none
}

# A plain local filesystem, full: the error comes at write.
realfs_local() {
    local dir=$realfs_work/tmpfs
    realfs_tmpfs "$dir" "$realfs_small"
    realfs_fill "$dir" "No space left on device"
    realfs_row "tmpfs, full" "$dir" "$dir" create 1 "No space left on device" "" write
}

# A btrfs subvolume at its qgroup limit, on a loop device over a sparse file, which goes when
# the mount does (mount -o loop sets the device to clear itself).
realfs_btrfs() {
    local row="btrfs, qgroup at its limit" base=$realfs_work/btrfs file
    local dir=$realfs_work/btrfs/mnt/limited
    if ! command -v mkfs.btrfs >/dev/null; then
        realfs_skip "no mkfs.btrfs (btrfs-progs)" "$row"
        return 0
    fi
    mkdir -p "$base/mnt"
    truncate -s 128M "$base/image"
    logged "$base/mkfs.log" timeout 60 mkfs.btrfs -q "$base/image"
    if ! mount -t btrfs -o loop "$base/image" "$base/mnt" 2>"$base/log"; then
        realfs_skip "cannot mount btrfs on a loop device: $(cat "$base/log")" "$row"
        return 0
    fi
    if ! timeout 60 btrfs quota enable "$base/mnt" 2>"$base/log"; then
        realfs_skip "no btrfs quotas: $(cat "$base/log")" "$row"
        return 0
    fi
    timeout 60 btrfs subvolume create "$dir" >/dev/null
    timeout 60 btrfs qgroup limit 1M "$dir"
    # At the limit even creating or truncating a file fails, for the metadata it needs: the
    # files are made before and opened for appending.
    for file in hello traced echo; do
        : >"$dir/$file.out"
    done
    realfs_fill "$dir" "Disk quota exceeded"
    realfs_row "$row" "$dir" "$dir" append 1 "Disk quota exceeded" "" write
}

# Every row runs, or skips saying why, before the step fails on any that failed.
step_realfs() {
    local realfs_work realfs_hello realfs_failed=() start=$SECONDS
    realfs_install
    new_work realfs_work hello-realfs
    realfs_program
    mkdir "$realfs_work/probe"
    if ! mount -t tmpfs -o size=4k hello-realfs "$realfs_work/probe" 2>"$realfs_work/log"; then
        realfs_skip "cannot mount: $(head -n 1 "$realfs_work/log")" "every row"
        return 0
    fi
    umount "$realfs_work/probe"
    realfs_sshfs
    realfs_overlay
    realfs_local
    realfs_btrfs
    realfs_stop
    if ((${#realfs_failed[@]})); then
        err "failed: $(printf '"%s" ' "${realfs_failed[@]}")"
        return 1
    fi
    say "passed in $((SECONDS - start)) s"
}
