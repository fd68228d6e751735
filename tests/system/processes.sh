# shellcheck shell=bash
# Sourced by tests/system/run.sh and .ci/step.sh, each the first process of a PID namespace of
# its own: whether anything it started still runs when it ends.

# The processes other than this one still in the namespace, as "PID COMMAND" lines in array
# `left`; those about to end (zombies) do not count.
processes_left() {
    local dir stat command
    left=()
    for dir in /proc/[0-9]*; do
        [[ ${dir#/proc/} != "$$" ]] || continue
        { read -r stat <"$dir/stat" && command=$(tr '\0' ' ' <"$dir/cmdline"); } 2>/dev/null ||
            continue
        stat=${stat##*) }
        [[ ${stat%% *} == Z ]] || left+=("${dir#/proc/} $command")
    done
}

# Fails, naming each, if processes are left: a server that was stopped may take a moment to
# go, and one still there after 5 s was left running.
none_left() {
    local tries
    for ((tries = 0; tries < 50; tries++)); do
        processes_left
        ((${#left[@]})) || return 0
        sleep 0.1
    done
    printf '%s\n' "left running at its end:" "${left[@]/#/    }" >&2
    return 1
}
