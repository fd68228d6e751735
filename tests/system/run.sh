#!/usr/bin/env bash
# The system tests' entry, as CTest runs each: run.sh AREA PROGRAM BUILD. Runs AREA/run.sh with
# the program PROGRAM and the build folder BUILD as the first process of mount and PID
# namespaces of its own, in a work folder that is a tmpfs of that mount namespace: whatever
# the area mounts or writes goes, and whatever it starts is killed, however it ends, a killed
# ctest included. Exit 77: the area cannot run here, and says why.
set -euo pipefail
area=$1
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${system_isolated-} != "$area" ]]; then
    if ((EUID != 0)); then
        echo "$area: skipped: needs root, to mount and to make namespaces"
        exit 77
    fi
    # setpriv has the kernel kill unshare when the caller dies; unshare's child, the area,
    # dies with unshare, and every process in its PID namespace with it.
    exec setpriv --pdeathsig KILL -- unshare --mount --propagation private --pid --fork \
        --kill-child --mount-proc env system_isolated="$area" \
        bash "$here/run.sh" "$@"
fi

work=$PWD/$area.work
mkdir -p "$work"
mount -t tmpfs -o mode=755 "hello-$area" "$work"
export TMPDIR=$work/tmp
mkdir -m 1777 "$TMPDIR"
cd "$work"
system_area=$area system_dir=$here
# shellcheck source=tests/system/lib/all.sh
. "$here/lib/all.sh"
# A fixture's failed command stops the area there, saying what failed and where; however the
# area ends, its end undoes what it made and keeps its status (lib/fixtures.sh).
area_begin
# shellcheck source=/dev/null # the area's own
. "$here/$area/run.sh"
# Every table the area reads is whole before any row runs: a malformed line stops it.
for table in "$here/alone.table" "$here/$area/"*table; do
    table_is_whole "$table" || { err "the area stopped: ${table#"$here/"} is malformed"; exit 1; }
done
table_race
# HELLO_PROGRAM tests another copy of the program, as it does for the suites.
area_main "${HELLO_PROGRAM:-$2}" "$3"
area_undo
[[ -z $area_kept ]] || fail_row "the area's end" "it left $area_kept"
rows_end
