#!/usr/bin/env bash
# What the CI's steps ask of a program they built or installed, beyond its suites:
#   smoke.sh COMMAND...      COMMAND (the program, or an emulator and it), run as a user runs
#                            it, writes exactly the line with status 0, and on /dev/full ends
#                            with status 1 and the flush message naming the full device
#   smoke.sh --last-line FILE   the last line of FILE, a command's output, is the greeting
set -euo pipefail
system_area=smoke
# shellcheck source=tests/system/lib/all.sh
. "$(dirname "$0")/lib/all.sh"
line=Hello

if [[ ${1-} == --last-line ]]; then
    [[ $(tail -n 1 "$2") == "$line" ]] && exit 0
    err "$2 ends with '$(tail -n 1 "$2")', not $line"
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
LC_ALL=C "$@" >"$work/out" 2>"$work/err" || status=$?
if ((status != 0)) || ! cmp -s "$work/out" <(printf '%s\n' "$line") || [[ -s $work/err ]]; then
    err "$*: exit $status, wrote $(quoted "$work/out"), said $(quoted "$work/err")"
    exit 1
fi
status=0
LC_ALL=C "$@" >/dev/full 2>"$work/err" || status=$?
if ((status != 1)) || ! cmp -s "$work/err" <(message flush "No space left on device"); then
    err "$*: exit $status on /dev/full, saying $(quoted "$work/err")"
    exit 1
fi
say "$*: wrote $line, exit 0; on /dev/full exit 1, $(quoted "$work/err" line)"
