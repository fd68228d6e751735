#!/usr/bin/env bash
# Each Debian architecture's facts as its file beside this one, ARCH.cmake, states them; the
# image (cmake/image.sh) and CI read them here alone.
#   facts.sh          a line per architecture, in the order of the files' names:
#                     ARCH TRIPLE CPU GOOGLETEST PLATFORM MACHINE
#   facts.sh cross    the same for the cross-built ones alone
#   facts.sh tree ARCH BUILD [CROSS-TREES]
#                     the build tree whose app/hello is ARCH's program in BUILD's image
# CPU is qemu's (hello_qemu_cpu), "-" where this machine runs the programs itself; GOOGLETEST is
# where a cross build's comes from, "package" or "source" (hello_googletest), or "native" for
# this machine's own architecture (hello_native); PLATFORM is the image's OCI platform; MACHINE,
# readelf -h's name of it, may hold spaces and so comes last.
set -euo pipefail
export LC_ALL=C
dir=$(dirname "$0")

fail() {
    printf 'facts.sh: %s\n' "$*" >&2
    exit 1
}

# The line of file $1, if it is an architecture's: one that sets hello_triple.
facts_line() {
    local line name re='^set\((hello_[a-z_]+) ("([^"]*)"|([^" ]+))\)$' googletest=package
    local -A fact=()
    while IFS= read -r line; do
        if [[ $line =~ $re ]]; then
            fact[${BASH_REMATCH[1]}]=${BASH_REMATCH[3]}${BASH_REMATCH[4]}
        fi
    done <"$1"
    [[ -n ${fact[hello_triple]-} ]] || return 0
    for name in hello_oci_platform hello_elf_machine; do
        [[ -n ${fact[$name]-} ]] || fail "$1 sets no $name"
    done
    [[ ${fact[hello_oci_platform]} =~ ^linux/[a-z0-9]+(/[a-z0-9]+)?$ ]] ||
        fail "$1: hello_oci_platform is not linux/ARCHITECTURE[/VARIANT]"
    if [[ ${fact[hello_native]-} == ON ]]; then
        googletest=native
    elif [[ -n ${fact[hello_googletest]-} ]]; then
        googletest=${fact[hello_googletest]}
        [[ $googletest == source ]] || fail "$1: hello_googletest is not source"
    fi
    printf '%s %s %s %s %s %s\n' "$(basename "$1" .cmake)" "${fact[hello_triple]}" \
        "${fact[hello_qemu_cpu]:--}" "$googletest" "${fact[hello_oci_platform]}" \
        "${fact[hello_elf_machine]}"
}

# Every file's, or none when one fails.
facts() {
    local file
    for file in "$dir"/*.cmake; do
        facts_line "$file"
    done
}
lines=$(facts)

case ${1-} in
'') echo "$lines" ;;
cross) awk '$4 != "native"' <<<"$lines" ;;
tree)
    (($# == 3 || $# == 4)) || fail "usage: facts.sh tree ARCH BUILD [CROSS-TREES]"
    line=$(awk -v arch="$2" '$1 == arch' <<<"$lines")
    [[ -n $line ]] || fail "no architecture $2 in $dir"
    # This machine's program is the build's own; another's is the cross step's static one where
    # that tree is there, whose tests ran, else that of a tree of the image's own.
    if [[ $(cut -d' ' -f4 <<<"$line") == native ]]; then
        echo "$3"
    elif [[ -n ${4-} && -e $4/$2-static/CMakeCache.txt ]]; then
        echo "$4/$2-static"
    else
        echo "$3/image/$2"
    fi
    ;;
*) fail "usage: facts.sh [cross | tree ARCH BUILD [CROSS-TREES]]" ;;
esac
