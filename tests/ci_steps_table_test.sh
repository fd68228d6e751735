#!/usr/bin/env bash
# The CI's reading of its step table (read_steps in .ci/run): `.ci/run --list` on copies of the
# table, each with one fault, must fail naming it; the committed table lists every row, cells
# trimmed. The copies are in a tree of .ci/ and tests/shared/ alone, which is all --list reads.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C
mkdir -p "$work/tree/tests"
cp -r "$top/.ci" "$work/tree/.ci"
cp -r "$top/tests/shared" "$work/tree/tests/shared"
table=$work/tree/.ci/steps.table
failures=0

# The fixture: the copy lists what the committed table lists, one line a row and the header.
rows=$(grep -cv '^#' "$top/.ci/steps.table")
listed=$(bash "$work/tree/.ci/run" --list) || { echo "FIXTURE: --list fails on the copy"; exit 1; }
if (($(wc -l <<<"$listed") != rows)) || [[ $(head -n 1 <<<"$listed") != "NAME | FILE | NEEDS | CORES | LIMIT | TEXT" ]] ||
    grep -q '  \| $' <<<"$listed"; then
    printf 'FIXTURE: the copy lists, not %s lines with cells trimmed:\n%s\n' "$rows" "$listed"
    exit 1
fi

# Case $1: the committed table changed by sed script $2 must fail --list with a message
# matching extended regular expression $3.
expect() {
    local said status=0
    cp "$top/.ci/steps.table" "$table"
    sed -E -i "$2" "$table"
    if cmp -s "$top/.ci/steps.table" "$table"; then
        echo "FIXTURE: $1: sed '$2' changed nothing"
        failures=$((failures + 1))
        return
    fi
    said=$(bash "$work/tree/.ci/run" --list 2>&1 >/dev/null) || status=$?
    ((status != 0)) && grep -Eq "$3" <<<"$said" && return
    printf 'FAILED: %s: status %s, said:\n%s\n' "$1" "$status" "$said"
    failures=$((failures + 1))
}

expect "a row of seven cells" 's/^(apt +\|)/\1 x |/' "steps\.table:[0-9]+: 7 cells, not the header's 6"
expect "a step listed twice" 's/^apt +\|/install |/' "step install is listed twice"
expect "a file with no step_NAME" 's/^(apt +\| )steps\/apt\.sh/\1steps\/release.sh/' \
    "\.ci/steps/release\.sh defines no step_apt"
expect "a need below the step" 's/^(release +\| [^|]+\| )package/\1apt package/' \
    "step release needs 'apt', which is no step above it"
expect "a need that is no step" 's/^(image +\| [^|]+\| )test/\1tests/' \
    "step image needs 'tests', which is no step above it"
expect "cores that are no number" 's/^(tidy +\| [^|]+\| [^|]+\| )4 /\1four /' \
    "step tidy's cores, 'four', are not a number"
expect "no cores" 's/^(tidy +\| [^|]+\| [^|]+\| )4 /\10 /' "step tidy's cores, '0', are not a number"
expect "a limit that is no number" 's/^(tidy +\| [^|]+\| [^|]+\| [^|]+\| )900 /\19m /' \
    "step tidy's limit, '9m', is not a number of seconds"
expect "another header" 's/^NAME( +)\| FILE/NAME\1| PATH/' "the step table's header is not NAME \| FILE"
expect "an empty cell" 's/^(bench +\| [^|]+\| )- /\1  /' \
    "the step table's row 'bench \| steps/bench.sh \|  \| 2"
expect "an empty text" 's/^(bench +\| [^|]+\| [^|]+\| [^|]+\| [^|]+\| ).*/\1/' \
    "the step table's row 'bench \|.* is not NAME"
expect "no row" '/^[a-z]/d' "the step table's header is not NAME"

((failures == 0)) || { echo "$failures cases failed"; exit 1; }
echo "every fault of the step table was refused, named"
