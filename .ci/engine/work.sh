# shellcheck shell=bash
# Sourced by .ci/run: the run's folder and the namespaces each step runs in.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh
# shellcheck source=tests/shared/servers.sh
. tests/shared/servers.sh
# shellcheck source=tests/shared/binfmt.sh
. tests/shared/binfmt.sh

# Every run's work goes in a folder here, locked for as long as the run goes: a folder whose
# lock nobody holds was left by a killed run.
ci_runs=/var/tmp/hello-ci
# This run's folder, and the descriptor of its lock, which no step inherits.
ci_run=
ci_lock=

# Whether this machine can run the steps: each step's mount namespace needs a root that is a
# mount point (a machine's or a container's, not a chroot's), and sbuild and podman need user
# namespaces, which a chrooted process may not make; says so in one line if not.
is_work_possible() {
    if ! unshare --mount --propagation private true 2>/dev/null ||
        ! setpriv --reuid=nobody --regid=nogroup --clear-groups unshare --user true 2>/dev/null; then
        echo ".ci/run: needs a machine's or a container's own root (not a chroot) where" \
            "mount namespaces and unprivileged user namespaces can be made" >&2
        return 1
    fi
}

# Takes this tree's lock, held for as long as the run and its steps go: a second run in the
# tree would share build-ci/ and the build folders, so it says so and ends at once.
take_tree_lock() {
    local lock=$PWD/build-ci/run.lock holder
    mkdir -p build-ci
    if ! take_lock "$lock" tree_lock 0; then
        holder=$(<"$lock")
        echo ".ci/run: another run (process ${holder:-unknown}) holds ${lock#"$PWD"/} in this tree: wait" \
            "for it to end, or run in another clone" >&2
        return 1
    fi
    echo "$$" >"$lock"
}

# Removes what killed runs left, then makes this run's folder and holds its lock. One run at a
# time does this, so no run takes another's new folder for a stale one.
work_begin() {
    local guard lock
    mkdir -p "$ci_runs"
    # Another run holds it while it removes what killed runs left.
    take_lock "$ci_runs/.lock" guard 600 || return
    for lock in "$ci_runs"/run.*.lock; do
        if [[ -e $lock ]] && ! is_lock_held "$lock"; then
            remove_left_formats "${lock%.lock}/binfmt"
            rm -rf --one-file-system "${lock%.lock}" "$lock"
        fi
    done
    remove_left_cgroups
    ci_run=$(mktemp -d "$ci_runs/run.XXXXXX")
    # Other users' builds (nobody's, the package build user's) work in folders under it.
    chmod 755 "$ci_run"
    take_lock "$ci_run.lock" ci_lock 0
    exec {guard}>&-
}

# The kernel keeps what a killed run's steps gave it. The qemu formats that a run registered with
# the machine's binfmt_misc, as its file $1 lists them, go unless a step of a run in this or
# another root holds them (the lock of .ci/machine/binfmt.sh); in a mount namespace of its own,
# where binfmt_misc is mounted where it is not.
remove_left_formats() {
    [[ -s $1 ]] || return 0
    # shellcheck disable=SC2016 # for that shell
    unshare --mount --propagation private bash -euc '. .ci/engine/work.sh
        remove_formats "$1"' bash "$1"
}
remove_formats() {
    local entry
    binfmt_mount missing
    ! is_lock_held "$binfmt_dir/status" || return 0
    sort -u "$1" | while read -r entry; do
        [[ -e $entry ]] || continue
        echo -1 >"$entry"
        echo ".ci/run: removed the format $entry that a killed run left"
    done
}

# The empty cgroups of the areas' runtimes go, unless a step of a run in this or another root
# holds the cgroups' lock (the image step's).
remove_left_cgroups() {
    ci_lock_wait=0 run_locked /sys/fs/cgroup remove_runtime_cgroups || true
}
remove_runtime_cgroups() {
    local pattern dir
    for pattern in "${runtime_cgroups[@]}"; do
        # shellcheck disable=SC2231 # a pattern, of names without spaces
        for dir in /sys/fs/cgroup/*/$pattern /sys/fs/cgroup/$pattern; do
            [[ ! -d $dir ]] || echo ".ci/run: removing the empty cgroup $dir that a run left"
        done
        cgroups_remove "$pattern" 2>/dev/null || true
    done
}

work_end() {
    rm -rf --one-file-system "$ci_run" "$ci_run.lock"
}

# Starts step $1, of file $2 of .ci/, with $3 cores and a limit of $4 s in the background, its
# output in log $5, its process id in variable $6. It runs as the first process of mount and
# PID namespaces of its own (.ci/engine/step.sh), so that when it ends, however it ends, the kernel
# undoes whatever it mounted and ends whatever it started. timeout sends SIGTERM at the limit,
# SIGKILL 30 s later. The step dies with this run: each setpriv, started by its parent, has the
# kernel kill timeout if this shell dies and unshare if timeout does, and unshare's child, the
# step, dies with unshare. Its builds and suites run as wide as its cores.
step_start() {
    mkdir "$ci_run/$1"
    setpriv --pdeathsig KILL -- timeout --kill-after=30 "$4" \
        setpriv --pdeathsig KILL -- unshare --mount --propagation private --pid --fork \
        --kill-child --mount-proc env ci_step="$1" ci_work="$ci_run/$1" ci_cores="$3" \
        CMAKE_BUILD_PARALLEL_LEVEL="$3" CTEST_PARALLEL_LEVEL="$3" \
        bash .ci/engine/step.sh "$1" "$2" >"$5" 2>&1 </dev/null {ci_lock}>&- &
    printf -v "$6" %s "$!"
}

# Removes the work folder of step $1, which has ended.
remove_step_work() {
    rm -rf --one-file-system "${ci_run:?}/$1"
}
