# shellcheck shell=bash
# Sourced by .ci/run: the run's folder and the namespaces each step runs in.

# Every run's work goes in a folder here, locked for as long as the run goes: a folder whose
# lock nobody holds was left by a killed run.
ci_runs=/var/tmp/hello-ci

# Whether this machine can run the steps: each step's mount namespace needs a root that is a
# mount point (a machine's or a container's, not a chroot's), and sbuild and podman need user
# namespaces, which a chrooted process may not make; says so in one line if not.
work_possible() {
    if ! unshare --mount --propagation private true 2>/dev/null ||
        ! setpriv --reuid=nobody --regid=nogroup --clear-groups unshare --user true 2>/dev/null; then
        echo ".ci/run: needs a machine's or a container's own root (not a chroot) where" \
            "mount namespaces and unprivileged user namespaces can be made" >&2
        return 1
    fi
}

# Removes what killed runs left, then makes this run's folder and holds its lock. One run at a
# time does this, so no run takes another's new folder for a stale one.
work_begin() {
    local guard lock
    mkdir -p "$ci_runs"
    exec {guard}>"$ci_runs/.lock"
    flock "$guard"
    for lock in "$ci_runs"/run.*.lock; do
        [[ -e $lock ]] || continue
        if flock -n "$lock" true; then
            rm -rf --one-file-system "${lock%.lock}" "$lock"
        fi
    done
    ci_run=$(mktemp -d "$ci_runs/run.XXXXXX")
    # Other users' builds (nobody's, the package build user's) work in folders under it.
    chmod 755 "$ci_run"
    exec {ci_lock}>"$ci_run.lock"
    flock -n "$ci_lock"
    exec {guard}>&-
}

work_end() {
    rm -rf --one-file-system "$ci_run" "$ci_run.lock"
}

# Runs step $1, defined in file $2 of .ci/, as the first process of mount and PID namespaces
# of its own (.ci/step.sh), so that when it ends, however it ends, the kernel undoes whatever it
# mounted and ends whatever it started; then removes its work folder. The step dies with this
# run: setpriv has the kernel kill unshare if this shell dies, and unshare's child, the step,
# dies with unshare.
run_step() {
    local status=0
    mkdir "$ci_run/$1"
    setpriv --pdeathsig KILL -- unshare --mount --propagation private --pid --fork \
        --kill-child --mount-proc env ci_step="$1" ci_work="$ci_run/$1" \
        bash .ci/step.sh "$1" "$2" {ci_lock}>&- || status=$?
    rm -rf --one-file-system "${ci_run:?}/$1"
    return "$status"
}
