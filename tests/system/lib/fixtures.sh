# shellcheck shell=bash
# A fixture's failure, and what the area made undone however it ends. area_begin, called once
# by run.sh, sets the traps: a fixture's failed command stops the area (area_stopped), and the
# area's end, whatever ended it, undoes what it made (area_exit). Needs say.sh's err,
# servers.sh's stop_servers and cgroups_remove, processes.sh's none_left and
# processes_left; reads system_dir (all.sh's).

# The area's shell, which the ERR trap stops (a subshell's failure reaches it by its status),
# and the mounts that were there as the area began, by id, which its end leaves.
system_shell=
area_mounts_before=

# The cgroups that the area's runtimes make, by name, as their fixtures note them
# (area_cgroup_note): cgroups are the machine's, whatever the namespaces, so the area's end
# removes those that their own stop (area_cgroup_remove) did not. Only the area's: another
# area of the run may be using its own.
declare -A area_cgroups=()

# Notes cgroup $1, which a runtime of the area's makes, as the area's.
area_cgroup_note() {
    area_cgroups[$1]=1
}

# Removes the area's cgroup $1 (cgroups_remove), which its end then leaves be; false, saying
# so, where it stays, and the end tries again.
area_cgroup_remove() {
    cgroups_remove "$1" || return 1
    unset "area_cgroups[$1]"
}

# The ERR trap of an area's shell: command $2 failed with status $1 at line $4 of file $3, and
# the area stops, failed. A subshell's failure says nothing itself: its status reaches the
# command that started it.
area_stopped() {
    local what="'$2' failed"
    [[ $BASHPID == "${system_shell-}" ]] || return 0
    # A function that returned false is named by the call.
    [[ $2 != return* ]] || what="the call there failed"
    err "the area stopped: $what with status $1, at ${3#"$system_dir/"}:$4"
    exit 1
}

# The fixture named $1 could not make its condition: the area fails, saying what it saw ($2),
# before any row of the program runs on it. Its end still undoes what it made (area_exit).
fixture_failed() {
    err "fixture $1: FAILED: $2"
    exit 1
}

# The ids of this mount namespace's mounts, a line each, in the order they were made.
mount_ids() {
    awk '{ print $1 }' /proc/self/mountinfo
}

# Sets this shell up as the area's: a failed command stops it there, saying what failed and
# where (functions and subshells inherit the ERR trap), and however it ends, a signal included,
# what it made is undone and its status kept.
area_begin() {
    area_mounts_before=$(mount_ids)
    system_shell=$BASHPID
    set -E
    trap 'area_stopped "$?" "$BASH_COMMAND" "${BASH_SOURCE[0]-}" "$LINENO"' ERR
    trap area_exit EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# The EXIT trap: what the area made undone (area_undo), its exit status kept, or 1 where
# something it made was left.
area_exit() {
    local status=$?
    trap - ERR
    set +e
    area_undo
    [[ -z $area_kept ]] || status=1
    exit "$status"
}

# The mount points of the mounts made since area_begin, a line each, the last made first.
mounts_made() {
    local id point before=" ${area_mounts_before//$'\n'/ } "
    while read -r id _ _ _ point _; do
        [[ $before == *" $id "* ]] || printf '%b\n' "$point"
    done </proc/self/mountinfo | tac
}

# Undoes what the area made: stops its servers; then, where this shell is the first process of
# its own PID namespace (run.sh's), whatever else still runs there 5 s on is named and killed,
# the mounts made since area_begin are unmounted, the last first, and the cgroups of its
# runtimes (area_cgroups) removed, empty by then. What it found left (processes, a mount, a
# cgroup) goes in area_kept, empty where nothing was; a second call finds nothing to undo.
area_kept=
area_undo() {
    local point points cgroup left
    area_kept=
    stop_servers
    (($$ == 1)) || return 0
    if ! none_left; then
        area_kept="processes running"
        processes_left
        kill -KILL "${left[@]%% *}" 2>/dev/null || true
        none_left || err "still running after SIGKILL"
    fi
    points=$(mounts_made)
    while IFS= read -r point; do
        [[ -n $point ]] || continue
        umount "$point" 2>/dev/null || umount -l "$point" || {
            err "the mount $point is left"
            area_kept+="${area_kept:+, }a mount"
        }
    done <<<"$points"
    for cgroup in "${!area_cgroups[@]}"; do
        area_cgroup_remove "$cgroup" || area_kept+="${area_kept:+, }a cgroup"
    done
}
