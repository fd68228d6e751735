# shellcheck shell=bash
# Sourced by tests/system/image/run.sh: the one row where qemu cannot keep up with the program.

# How long, in seconds, the pipe row under qemu must go on at most to count as never ending.
image_hang_wait=2

# The reading, into variable got, of row row_name's run of image $1 of platform $2 through
# podman under qemu with standard output a pipe whose reader has gone, in folder $3. The
# program is the container's PID 1, which the kernel kills with no signal at its default
# action: qemu, told to die of the guest's SIGPIPE, kills itself with it, in vain, and waits
# for ever. So its status is "hangs" if podman still runs, and the container too, once qemu
# waits in sigsuspend or image_hang_wait seconds on (it says which); then the container is
# removed.
# shellcheck disable=SC2154 # podman.sh's command, and the caller's row
image_hang_reading() {
    local dir=$3 pid cid inside state status start now seen="still running"
    rm -f "$dir/cid" "$dir/podman.status"
    : >"$dir/podman.out"
    start=${EPOCHREALTIME/./}
    row_run "$dir/podman.status" gone-pipe "$dir/fifo" "$dir/podman.err" "" \
        "${image_podman_command[@]}" run --rm --network=none --cidfile "$dir/cid" \
        --platform "$2" --log-driver=passthrough "$1" &
    pid=$!
    while now=${EPOCHREALTIME/./} && ((now - start < image_hang_wait * 1000000)); do
        process_alive "$pid" || break
        cid=$(cat "$dir/cid" 2>/dev/null) || cid=
        inside=0
        [[ -z $cid ]] || inside=$(image_podman inspect --format '{{.State.Pid}}' "$cid" \
            2>/dev/null) || inside=0
        if [[ $inside != 0 && $(cat "/proc/$inside/wchan" 2>/dev/null) == sigsuspend* ]]; then
            seen="qemu in sigsuspend"
            break
        fi
        sleep 0.1
    done
    cp "$dir/podman.err" "$dir/podman.err.seen"
    cid=$(cat "$dir/cid" 2>/dev/null) || cid=
    state=$(image_podman inspect --format '{{.State.Status}}' "$cid" 2>/dev/null) || state=gone
    if process_alive "$pid"; then
        status=hangs
        [[ $state == running ]] || status="running, its container $state"
        say "$row_name: podman: $seen after $(((now - start) / 1000)) ms"
    fi
    [[ -z $cid ]] || image_podman rm --force --time 0 "$cid" >/dev/null 2>&1 || true
    wait "$pid" || true
    [[ -n ${status-} ]] || status=$(cat "$dir/podman.status")
    # shellcheck disable=SC2034 # the caller's
    got=$(reading "$status" "$dir/podman.err.seen" "$dir/podman.out" "")
}
