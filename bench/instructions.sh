#!/usr/bin/env bash
# User-space instructions and system calls of one run of each command; unlike wall time
# these are the same from run to run. Usage: instructions.sh PATH-TO-HELLO
set -euo pipefail
hello=${1:?usage: instructions.sh PATH-TO-HELLO}

instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}
syscalls() {
    local log
    log=$(mktemp)
    strace -f -o "$log" "$@" >/dev/null
    grep -vc -e '^[0-9]* *+++' -e '^[0-9]* *---' "$log"
    rm -f "$log"
}

base=$(instructions /bin/true)
printf '%-18s %14s %10s %9s\n' command instructions x_true syscalls
for command in "/bin/true" "$hello" "/bin/echo Hello"; do
    # shellcheck disable=SC2086 # the command's words are meant to split
    count=$(instructions $command)
    # shellcheck disable=SC2086
    calls=$(syscalls $command)
    printf '%-18s %14d %10.2f %9d\n' "$(basename "${command%% *}")${command#"${command%% *}"}" \
        "$count" "$(echo "$count / $base" | bc -l)" "$calls"
done
