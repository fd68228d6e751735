# shellcheck shell=bash
# What the system tests' scripts source, one file a concern; each says what it needs.
# shellcheck source=tests/system/lib/readings.sh
. "$(dirname "${BASH_SOURCE[0]}")/readings.sh"
