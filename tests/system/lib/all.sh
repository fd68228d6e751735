# shellcheck shell=bash
# What the system tests' scripts source (run.sh and the areas, render.sh, lib_test.sh, the VM's
# guest.sh, smoke.sh), one file a concern, each saying what it needs of the others:
#   lines.sh     a command's lines into an array
#   readings.sh  runs and their readings, and the table's race line
#   fixtures.sh  a fixture's failure, and what the area made undone however it ends
#   rows.sh      a row's runs, and the program alone beside it
#   wants.sh     what a table wants of a row's runs
#   checks.sh    the check of readings against the table, and the area's end
# The area (system_area, which names what it says), the system tests' folder (system_dir) and
# the messages' file (system_messages), as the script sourcing this sets them or their
# defaults.
system_area=${system_area:-system}
system_dir=${system_dir:-$(dirname "${BASH_SOURCE[0]}")/..}
system_messages=${system_messages:-$system_dir/../messages}

# shellcheck disable=SC2034 # say.sh's
speaker=$system_area
# shellcheck source=tests/shared/say.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../shared/say.sh"
# shellcheck source=tests/shared/table.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../shared/table.sh"
# shellcheck source=tests/shared/servers.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../shared/servers.sh"
# shellcheck source=tests/shared/processes.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../shared/processes.sh"
# shellcheck source=tests/system/fixtures/fill.sh
. "$(dirname "${BASH_SOURCE[0]}")/../fixtures/fill.sh"
# shellcheck source=tests/system/lib/lines.sh
. "$(dirname "${BASH_SOURCE[0]}")/lines.sh"
# shellcheck source=tests/system/lib/readings.sh
. "$(dirname "${BASH_SOURCE[0]}")/readings.sh"
# shellcheck source=tests/system/lib/fixtures.sh
. "$(dirname "${BASH_SOURCE[0]}")/fixtures.sh"
# shellcheck source=tests/system/lib/rows.sh
. "$(dirname "${BASH_SOURCE[0]}")/rows.sh"
# shellcheck source=tests/system/lib/wants.sh
. "$(dirname "${BASH_SOURCE[0]}")/wants.sh"
# shellcheck source=tests/system/lib/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
