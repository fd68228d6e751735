#!/usr/bin/env bash
# User-space instructions and system calls of one run of each program; unlike wall time these
# are the same from run to run. Each program runs from a copy in one folder, from /, with an
# empty environment (env -i; valgrind adds its own few variables), since the counts grow with
# the environment and the path. HELLO_PROGRAM, if set, is the program labelled hello.
# Usage: instructions.sh LABEL=PATH..., in the order of the table; the counts are also given as
# ratios to the programs labelled true and static-c, and echo is given the word Hello.
set -euo pipefail
usage="usage: instructions.sh LABEL=PATH... (with the labels true and static-c)"
declare -A source
labels=()
for program in "$@"; do
    label=${program%%=*}
    if [[ $program != *=?* || ! $label =~ ^[A-Za-z0-9._-]+$ || -v source[$label] ]]; then
        echo "instructions.sh: '$program': not LABEL=PATH with a new label" >&2
        echo "$usage" >&2
        exit 2
    fi
    labels+=("$label")
    source[$label]=${program#*=}
done
if [[ ! -v source[true] || ! -v source[static-c] ]]; then
    echo "$usage" >&2
    exit 2
fi
if [[ -n ${HELLO_PROGRAM-} && -v source[hello] ]]; then
    source[hello]=$HELLO_PROGRAM
fi
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
for label in "${labels[@]}"; do
    cp "${source[$label]}" "$folder/$label"
done
cd /

# One run of the program named by label, under the command that follows; echo gets its word.
run() {
    local label=$1 arguments=()
    shift
    if [[ $label == echo ]]; then
        arguments=(Hello)
    fi
    "$@" "$folder/$label" "${arguments[@]}" >/dev/null
}
instructions() {
    run "$1" env -i valgrind --tool=callgrind --callgrind-out-file=/dev/null 2>&1 |
        sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}
syscalls() {
    local log
    log=$(mktemp)
    run "$1" env -i strace -f -o "$log"
    grep -vc -e '^[0-9]* *+++' -e '^[0-9]* *---' "$log"
    rm -f "$log"
}

declare -A count calls
for label in "${labels[@]}"; do
    count[$label]=$(instructions "$label")
    calls[$label]=$(syscalls "$label")
done
printf '%-16s %12s %8s %10s %9s\n' program instructions x_true x_static-c syscalls
for label in "${labels[@]}"; do
    printf '%-16s %12d %8.2f %10.2f %9d\n' "$label" "${count[$label]}" \
        "$(echo "${count[$label]} / ${count[true]}" | bc -l)" \
        "$(echo "${count[$label]} / ${count[static-c]}" | bc -l)" "${calls[$label]}"
done
