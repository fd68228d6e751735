# shellcheck shell=bash
# Sourced by the step files: the servers a step starts, each a child of the step's shell, and
# their stop by process id, which the clean-up at the end of every step (ci_cleanup in
# .ci/chroot.sh) does for those still running, newest first.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# The process ids of the servers the running step started, newest last.
ci_servers=()

# Starts the command after $2 in the background, with no input and its output in log $2, and
# records it; its process id goes in variable $1.
start_server() {
    local name=$1 log=$2
    shift 2
    "$@" </dev/null >"$log" 2>&1 &
    ci_servers+=("$!")
    printf -v "$name" %s "$!"
}

# Is process $1 there and not a zombie? (The step never waits for its servers: their zombies
# go when the step's shell ends.)
process_alive() {
    local stat
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    stat=${stat##*) }
    [[ ${stat%% *} != Z ]]
}

# Waits at most 10 s, while process $1 runs, for the command after it to succeed.
await_server() {
    local pid=$1 tries
    shift
    for ((tries = 0; tries < 100; tries++)); do
        "$@" && return 0
        process_alive "$pid" || return 1
        sleep 0.1
    done
    return 1
}

# Process $1 and those it started, the children after their parent.
process_tree() {
    local child
    echo "$1"
    for child in $(pgrep -P "$1"); do
        process_tree "$child"
    done
}

# Ends process $1, this shell's child, and whatever it started: SIGTERM, then SIGKILL to what
# is still there 5 s later. Fails if any of them outlived both.
stop_server() {
    local pids=() pid signal tries left
    [[ $(ps -o ppid= -p "$1" 2>/dev/null) -eq $BASHPID ]] || return 0
    mapfile -t pids < <(process_tree "$1")
    for signal in TERM KILL; do
        for pid in "${pids[@]}"; do
            kill -s "$signal" "$pid" 2>/dev/null || true
        done
        for ((tries = 0; tries < 50; tries++)); do
            left=()
            for pid in "${pids[@]}"; do
                ! process_alive "$pid" || left+=("$pid")
            done
            ((${#left[@]})) || return 0
            sleep 0.1
        done
    done
    err "process ${left[*]} outlived SIGKILL"
    return 1
}

# Stops the servers the step started, newest first.
stop_servers() {
    local i status=0
    for ((i = ${#ci_servers[@]} - 1; i >= 0; i--)); do
        stop_server "${ci_servers[i]}" || status=1
    done
    ci_servers=()
    return $status
}
