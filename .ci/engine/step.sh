# shellcheck shell=bash
# One CI step, $1, defined in file $2 of .ci/ (the step table's), as .ci/run starts it: the
# first process of mount and PID namespaces of its own, with work folders under $ci_work.
# Whatever the step mounts goes with its mount namespace and whatever it starts is killed with
# this process, however the step ends; so a step need undo neither. A step that passes must
# still have stopped every server it started.
set -euo pipefail

# shellcheck source=.ci/lib.sh
. .ci/lib.sh
# shellcheck source=/dev/null # the step's file, as .ci/steps.table names it
. ".ci/${2:?}"
# shellcheck source=tests/shared/processes.sh
. tests/shared/processes.sh

# Temporary files in the step's own folder, so that what its tools leave there goes with it
# too (a tmpfs on /tmp would hide a tree that is itself under /tmp).
export TMPDIR=${ci_work:?}/tmp
mkdir -m 1777 "$TMPDIR"

"step_$1"
none_left || { err "it left processes running"; exit 1; }
