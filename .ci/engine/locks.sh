# shellcheck shell=bash
# Sourced by .ci/lib.sh: the one way a run or a step takes a lock. What steps side by side, or
# runs in other clones or roots, would contend for is taken in turn, under a lock: a file here,
# or where two roots of a machine must see the same lock, a file of the kernel's. A lock is
# held while its descriptor is open, by this process or a child, so that it goes with them
# however they end.

# Where the named locks are: the machine's, or a test's own where it names one.
ci_locks=${ci_locks:-/var/tmp/hello-ci/locks}

# How long, in seconds, a step waits for a lock, or apt for dpkg's, before it fails: half an
# hour, as another step or run may hold one through a long install or a tarball's making.
ci_lock_wait=${ci_lock_wait:-1800}

# Opens lock $1 (a name, for a file of ci_locks, or a path) and takes it, waiting $3 s at most
# (ci_lock_wait where not given); its descriptor goes in variable $2. False where another
# holds it: at once with a wait of 0, which says nothing, else once the wait is over, saying so.
take_lock() {
    local file=$1 wait=${3:-$ci_lock_wait} lock_fd
    if [[ $file != /* ]]; then
        mkdir -p "$ci_locks"
        file=$ci_locks/$1.lock
    fi
    [[ -e $file ]] || : >>"$file"
    exec {lock_fd}<"$file"
    if ! flock -w "$wait" "$lock_fd"; then
        exec {lock_fd}<&-
        ((wait == 0)) || err "waited $wait s for the lock $file, which another step or run" \
            "holds; giving up"
        return 1
    fi
    printf -v "$2" %s "$lock_fd"
}

# Is lock file $1 held, by another process than this one's? A run's folder whose lock nobody
# holds was left by a killed run.
is_lock_held() {
    [[ -e $1 ]] && ! flock -n "$1" true
}

# Runs the command after $1 holding lock $1 (take_lock's, with its wait); its status. Not under
# ||, which would turn off set -e in the command: where set -e holds, a failure ends the shell,
# and so the lock.
run_locked() {
    local fd status
    take_lock "$1" fd || return
    "${@:2}"
    status=$?
    exec {fd}<&-
    return "$status"
}
