#!/usr/bin/env bash
# Records the start-up order of a static program for lld's --symbol-ordering-file: the code
# that one run executes, in the order it first runs, then the data it writes, grouped so that
# few pages are touched. The run is under valgrind with an empty environment, so the order
# depends only on the program and the libraries linked into it, not on the machine's load,
# the environment or the build folder. Usage: startup-order.sh PROGRAM ORDER-FILE
set -euo pipefail
program=${1:?usage: startup-order.sh PROGRAM ORDER-FILE}
order=${2:?usage: startup-order.sh PROGRAM ORDER-FILE}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Debian's valgrind wrapper sets LD_LIBRARY_PATH for its client, which sends the C library's
# start-up down a path that a real run never takes; the hop through env -i drops it again.
env -i valgrind --tool=lackey --trace-mem=yes --trace-children=yes \
    --log-file="$work/trace" /usr/bin/env -i "$program" >/dev/null
grep -qF "Command: $program" "$work/trace"
readelf -SW "$program" >"$work/sections"
nm -n -S --defined-only "$program" >"$work/symbols"

{
    echo "# Start-up order of $(basename "$program") for lld, written by cmake/startup-order.sh (see the README)."
    awk -f "$(dirname "$0")/startup-order.awk" "$work/sections" "$work/symbols" "$work/trace"
} >"$work/order"
mv "$work/order" "$order"
