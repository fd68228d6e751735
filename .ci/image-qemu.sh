# shellcheck shell=bash
# Sourced by .ci/image.sh: for the rows, the architectures that qemu runs here, whether it can,
# and the one row where it cannot keep up with the program.
# shellcheck source=.ci/image-rows.sh
. .ci/image-rows.sh

# The CPU of qemu that runs architecture $1's programs here; "-" where the kernel runs them.
image_qemu_cpu() {
    if [[ $1 == amd64 ]]; then echo -; else cross_target "$1" | cut -d' ' -f3; fi
}

# Why architecture $1's programs cannot run here, if they cannot: the kernel must hand a foreign
# one to qemu, also inside a container, whose root holds no emulator: binfmt_misc's F flag.
image_cannot_run() {
    local cpu file
    cpu=$(image_qemu_cpu "$1")
    [[ $cpu == - ]] && return 1
    file=/proc/sys/fs/binfmt_misc/qemu-$cpu
    if ! grep -qx enabled "$file" 2>/dev/null; then
        echo "qemu-$cpu is not registered with binfmt_misc"
    elif ! grep -q '^flags: .*F' "$file"; then
        echo "qemu-$cpu is registered without the F flag: the kernel would look for it in the container"
    else
        return 1
    fi
}

# How long the pipe row under qemu must go on, at most, to count as never ending.
image_hang_wait=2

# The pipe whose reader has gone, for architecture $1's image $2 of platform $3 under qemu. The
# program is the container's PID 1, which the kernel kills with no signal at its default
# action: natively the write fails with EPIPE and the program says so; qemu, told to die of the
# guest's SIGPIPE, kills itself with it, in vain, and waits for ever. So the run must go on,
# its container running and nothing on standard error, until qemu waits in sigsuspend or for
# image_hang_wait seconds (it says which); then the container is removed.
image_hang_row() {
    local dir=$image_row pid tries state inside start=${EPOCHREALTIME//[!0-9]/}
    rm -f "$dir/cid"
    image_open_gone_pipe
    image_podman run --rm --network=none --cidfile "$dir/cid" --platform "$3" \
        --log-driver=passthrough "$2" 1>&"$image_pipe" 2>"$dir/err" &
    pid=$!
    exec {image_pipe}>&-
    for ((tries = 0; tries < image_hang_wait * 10; tries++)); do
        process_alive "$pid" || break
        inside=$(image_podman inspect --format '{{.State.Pid}}' "$(cat "$dir/cid" 2>/dev/null)" \
            2>/dev/null) || inside=0
        [[ $inside == 0 || $(cat "/proc/$inside/wchan" 2>/dev/null) != sigsuspend* ]] || break
        sleep 0.1
    done
    state=$(image_podman inspect --format '{{.State.Status}}' "$(cat "$dir/cid")" 2>&1) || true
    if ! process_alive "$pid" || [[ $state != running || -s $dir/err ]]; then
        err "$1, podman, standard output gone-pipe: after $tries looks the" \
            "container is '$state'; standard error:"
        cat "$dir/err" >&2
        image_podman rm --force --time 0 "$(cat "$dir/cid")" >/dev/null 2>&1 || true
        wait "$pid" || true
        return 1
    fi
    image_podman rm --force --time 0 "$(cat "$dir/cid")" >/dev/null
    wait "$pid" || true
    if ((tries == image_hang_wait * 10)); then
        echo "still running after $image_hang_wait s"
    else
        echo "qemu in sigsuspend $(((${EPOCHREALTIME//[!0-9]/} - start) / 1000)) ms after the start"
    fi
}
