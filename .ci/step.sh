# shellcheck shell=bash
# One CI step, $1, as .ci/run starts it: the first process of mount and PID namespaces of its
# own, with work folders under $ci_work. Whatever the step mounts goes with its mount namespace
# and whatever it starts is killed with this process, however the step ends; so a step need
# undo neither. A step that passes must still have stopped every server it started.
set -euo pipefail

for file in chroot builds realfs kernelfs package package-reprotest package-builds \
    package-piuparts order cross image cleanroom; do
    # shellcheck source=/dev/null # each named in the step table's files
    . ".ci/$file.sh"
done

# Temporary files in the step's own folder, so that what its tools leave there goes with it
# too (a tmpfs on /tmp would hide a tree that is itself under /tmp).
export TMPDIR=${ci_work:?}/tmp
mkdir -m 1777 "$TMPDIR"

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

"step_$1"

# A server the step stopped may take a moment to go; one still there after 5 s was left.
for ((tries = 0; tries < 50; tries++)); do
    processes_left
    ((${#left[@]})) || exit 0
    sleep 0.1
done
err "left running at its end:"
printf '    %s\n' "${left[@]}" >&2
exit 1
