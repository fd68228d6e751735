# shellcheck shell=bash
# Sourced by tests/system/image/run.sh: the architectures of the image, whether qemu runs them
# here, and the one row where it cannot keep up with the program.
# shellcheck source=tests/system/image/fixture.sh disable=SC2154 # system_dir is run.sh's
. "$system_dir/image/fixture.sh"

# The architectures of the image as cmake/toolchains/facts.sh reads them, into image_arches, a
# line each: ARCH CPU PLATFORM, CPU being qemu's ("-" where the kernel runs the programs
# itself) and PLATFORM the image's (os/architecture[/variant]); and this machine's own, whose
# program the build makes, into image_native.
image_read_arches() {
    local facts
    facts=$("$system_dir/../../cmake/toolchains/facts.sh") || return
    mapfile -t image_arches < <(awk '{ print $1, $3, $5 }' <<<"$facts")
    image_native=$(awk '$4 == "native" { print $1 }' <<<"$facts")
    [[ -n $image_native ]] || { err "facts.sh names no architecture of this machine's"; return 1; }
}

# Why programs for qemu's CPU $1 cannot run here, alone and in their containers, if they
# cannot: the kernel must hand them to qemu, also inside a container, whose root holds no
# emulator: binfmt_misc's F flag.
image_cannot_run() {
    local dir=/proc/sys/fs/binfmt_misc file=/proc/sys/fs/binfmt_misc/qemu-$1
    # The area's /proc is its own, without the machine's binfmt_misc mount: the formats are the
    # kernel's, and a mount of its own shows them.
    [[ -e $dir/status ]] || mount -t binfmt_misc hello-image-binfmt "$dir" 2>/dev/null || true
    if ! grep -qx enabled "$file" 2>/dev/null; then
        echo "qemu-$1 is not registered with binfmt_misc (qemu-user-static, binfmt-support)"
    elif ! grep -q '^flags: .*F' "$file"; then
        echo "qemu-$1 is registered without the F flag: the kernel would look for it in the container"
    else
        return 1
    fi
}

# How long, in seconds, the pipe row under qemu must go on at most to count as never ending.
image_hang_wait=2

# The reading, into variable got, of row row_name's run of image $1 of platform $2 through
# podman under qemu with standard output a pipe whose reader has gone, in folder $3. The
# program is the container's PID 1, which the kernel kills with no signal at its default
# action: qemu, told to die of the guest's SIGPIPE, kills itself with it, in vain, and waits
# for ever. So its status is "hangs" if podman still runs, and the container too, once qemu
# waits in sigsuspend or image_hang_wait seconds on (it says which); then the container is
# removed.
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
