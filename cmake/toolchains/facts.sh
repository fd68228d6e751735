#!/usr/bin/env bash
# Each Debian architecture's facts as its file beside this one, ARCH.cmake, states them; the
# image (cmake/image.sh) and CI read them here alone, by column name.
#   facts.sh [COLUMN...]        a line per architecture, in the order of the files' names: the
#                               columns named, in that order; all of them if none is named
#   facts.sh cross [COLUMN...]  the same for the cross-built ones alone
#   facts.sh native [COLUMN...] the same for this machine's own alone
#   facts.sh tree ARCH BUILD [CROSS-TREES]
#                               the build tree whose app/hello is ARCH's program in BUILD's image
# The columns, as all of them come: arch triple cpu googletest platform machine. arch is the
# Debian architecture, triple the GNU triple of its compiler; cpu is qemu's (hello_qemu_cpu),
# "-" where this machine runs the programs itself; googletest is where a cross build's comes
# from, "package" or "source" (hello_googletest), or "native" for this machine's own
# architecture (hello_native); platform is the image's OCI platform; machine, readelf -h's name
# of it, may hold spaces and so may only come last.
set -euo pipefail
export LC_ALL=C
dir=$(dirname "$0")
columns=(arch triple cpu googletest platform machine)
usage="usage: facts.sh [cross | native] [COLUMN...] | tree ARCH BUILD [CROSS-TREES]; columns: ${columns[*]}"

fail() {
    printf 'facts.sh: %s\n' "$*" >&2
    exit 1
}

# The line of file $1, if it is an architecture's (one that sets hello_triple) and of those
# asked for (those of $only: all, cross, or native, this machine's): the columns of array
# `asked`.
facts_line() {
    local line name re='^set\((hello_[a-z_]+) ("([^"]*)"|([^" ]+))\)$' googletest=package
    local -A fact=() value=()
    local out=()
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
    case $only in
    cross) [[ $googletest != native ]] || return 0 ;;
    native) [[ $googletest == native ]] || return 0 ;;
    esac
    value=([arch]=$(basename "$1" .cmake) [triple]=${fact[hello_triple]}
        [cpu]=${fact[hello_qemu_cpu]:--} [googletest]=$googletest
        [platform]=${fact[hello_oci_platform]} [machine]=${fact[hello_elf_machine]})
    for name in "${asked[@]}"; do
        out+=("${value[$name]}")
    done
    echo "${out[*]}"
}

# Every file's, or none when one fails.
facts() {
    local file
    for file in "$dir"/*.cmake; do
        facts_line "$file"
    done
}

# The columns named in the arguments into array `asked`, all of them if none is; a name that
# is no column, or machine before another, fails.
facts_columns() {
    local name known=" ${columns[*]} "
    asked=("$@")
    ((${#asked[@]})) || asked=("${columns[@]}")
    for name in "${asked[@]}"; do
        [[ $known == *" $name "* ]] || fail "no column '$name'; $usage"
    done
    for name in "${asked[@]:0:${#asked[@]}-1}"; do
        [[ $name != machine ]] || fail "machine may hold spaces, so it may only come last"
    done
}

only=all
case ${1-} in
tree)
    (($# == 3 || $# == 4)) || fail "usage: facts.sh tree ARCH BUILD [CROSS-TREES]"
    facts_columns arch googletest
    googletest=$(facts | awk -v arch="$2" '$1 == arch { print $2 }')
    [[ -n $googletest ]] || fail "no architecture $2 in $dir"
    # This machine's program is the build's own; another's is the cross step's static one where
    # that tree is there, whose tests ran, else that of a tree of the image's own.
    if [[ $googletest == native ]]; then
        echo "$3"
    elif [[ -n ${4-} && -e $4/$2-static/CMakeCache.txt ]]; then
        echo "$4/$2-static"
    else
        echo "$3/image/$2"
    fi
    ;;
*)
    [[ ${1-} != cross && ${1-} != native ]] || { only=$1 && shift; }
    facts_columns "$@"
    lines=$(facts)
    [[ -z $lines ]] || echo "$lines"
    ;;
esac
