# shellcheck shell=bash
# A command's lines, read whole into an array: the one way the system tests take a list from a
# command, since a process substitution drops its status, and its failure with it.

# The lines that the command after $1 prints, into array $1; false where the command fails.
# shellcheck disable=SC2034 # the caller's array, by name
collect_lines() {
    local -n collected=$1
    local text
    shift
    text=$("$@") || return
    collected=()
    [[ -z $text ]] || mapfile -t collected <<<"$text"
}