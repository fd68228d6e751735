# shellcheck shell=bash
# Sourced by tests/system/image/run.sh: the one row where qemu may not keep up with the
# program, and the qemu whose version that row's line names.

# How long, in seconds, the pipe row under qemu may take at most to show it never ends.
image_hang_wait=30

# The major version of the qemu that the kernel hands foreign program $1 to, into variable
# qemu_major; its whole version line into qemu_version. Asked of the program itself, as
# QEMU_VERSION has qemu say its version instead of running it: with the F flag the kernel
# keeps the qemu of the root that registered the format, which need not be this root's.
image_qemu_major() {
    qemu_version=$(env -i QEMU_VERSION=1 "$1" 2>&1 | head -n 1) || true
    if [[ ! $qemu_version =~ ^qemu-[^\ ]+\ version\ ([0-9]+)\. ]]; then
        err "$1 with QEMU_VERSION set said '$qemu_version', not qemu's version"
        return 1
    fi
    # shellcheck disable=SC2034 # the caller's
    qemu_major=${BASH_REMATCH[1]}
}

# The reading, into variable got, of row row_name's run of image $1 of platform $2 through
# podman under qemu with standard output a pipe whose reader has gone, in folder $3. The
# program is the container's PID 1, which the kernel kills with no signal at its default
# action: qemu 7, told to die of the guest's SIGPIPE, kills itself with it, in vain, and waits
# for ever. So its status is "hangs" once qemu waits in sigsuspend while podman still runs, and
# the container too, seen within image_hang_wait s; then the container is removed. A run
# still going then, qemu not in sigsuspend, is no hang but a slow run, and its status says so.
# shellcheck disable=SC2154 # podman.sh's command, and the caller's row
image_hang_reading() {
    local dir=$3 pid cid inside state status='' start now seen=''
    rm -f "$dir/cid" "$dir/podman.status"
    : >"$dir/podman.out"
    clock_us start
    row_run "$dir/podman.status" gone-pipe "$dir/fifo" "$dir/podman.err" "" \
        "${image_podman_command[@]}" run --rm --network=none --cidfile "$dir/cid" \
        --platform "$2" --log-driver=passthrough "$1" &
    pid=$!
    while clock_us now && ((now - start < image_hang_wait * 1000000)); do
        process_alive "$pid" || break
        cid=$(cat "$dir/cid" 2>/dev/null) || cid=
        inside=0
        [[ -z $cid ]] || inside=$(image_podman inspect --format '{{.State.Pid}}' "$cid" \
            2>/dev/null) || inside=0
        if [[ $inside != 0 && $(cat "/proc/$inside/wchan" 2>/dev/null) == sigsuspend* ]]; then
            seen=1
            break
        fi
        sleep 0.1
    done
    cp "$dir/podman.err" "$dir/podman.err.seen"
    cid=$(cat "$dir/cid" 2>/dev/null) || cid=
    state=$(image_podman inspect --format '{{.State.Status}}' "$cid" 2>/dev/null) || state=gone
    if process_alive "$pid"; then
        if [[ -z $seen ]]; then
            status="still running after $image_hang_wait s, qemu not in sigsuspend"
        elif [[ $state != running ]]; then
            status="qemu in sigsuspend, its container $state"
        else
            status=hangs
        fi
        say "$row_name: podman: $status after $(((now - start) / 1000)) ms"
    fi
    [[ -z $cid ]] || image_podman rm --force --time 0 "$cid" >/dev/null 2>&1 || true
    wait "$pid" || true
    [[ -n $status ]] || status=$(cat "$dir/podman.status")
    # shellcheck disable=SC2034 # the caller's
    got=$(reading "$status" "$dir/podman.err.seen" "$dir/podman.out" "")
}
