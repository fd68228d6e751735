# shellcheck shell=bash disable=SC2154 # wants.sh's row_wants, readings.sh's race line
# The check of a row's readings against what its table wants, and the area's end, which
# counts the rows that failed, were skipped or did not run (rows_failed, rows_skipped,
# rows_seen). Needs wants.sh's table_want and table_names, readings.sh's race line and
# say.sh's say and err.

# Checks row $1's readings, on standard input as row_readings writes them, against its table.
check_row() {
    local who got
    local -A want=()
    table_want "$1"
    for who in "${!row_wants[@]}"; do
        want[$who]=${row_wants[$who]}
    done
    if ((${#want[@]} == 0)); then
        fail_row "$1" "not in the table"
        return
    fi
    while IFS= read -r got; do
        who=${got%%$'\t'*} got=${got#*$'\t'}
        if [[ -z $who || -z ${want[$who]+set} ]]; then
            fail_row "$1" "a reading of '$who', which the table does not have: $got"
            continue
        fi
        check_run "$1" "$who" "$got" "${want[$who]}"
        unset "want[$who]"
    done
    for who in "${!want[@]}"; do
        fail_row "$1" "no reading of $who"
    done
}

rows_failed=()
rows_skipped=()
declare -A rows_seen=()

# Row $1, run $2: shows reading $3, and fails the row unless it is reading $4.
check_run() {
    rows_seen[$1]=1
    say "$(printf '%s: %-10s' "$1" "$2:") $3"
    [[ $3 == "$4" ]] && return
    fail_row "$1" "$2 should end with $4"
}

# Checks readings reported from elsewhere (a VM), on standard input a line each:
# "ROW<TAB>WHO<TAB>READING", or "ROW<TAB>failed<TAB>WHY"; other lines are passed over. Every
# row of the table is checked, in its order: one that reported nothing fails, and so does a
# row reported that the table does not have. A line is split at its first two tabs only, so an
# empty field stays one and shifts nothing.
check_reported() {
    local line row rest who names
    local -A lines=() failed=()
    while IFS= read -r line; do
        [[ $line == *$'\t'*$'\t'* ]] || continue
        row=${line%%$'\t'*} rest=${line#*$'\t'}
        who=${rest%%$'\t'*}
        if [[ $who == failed ]]; then
            failed[$row]=${rest#*$'\t'}
        else
            lines[$row]+=$rest$'\n'
        fi
    done
    # Read first, not in a process substitution, whose failure no one would see.
    names=$(table_names) || { fail_row "the table" "not read"; return; }
    while IFS= read -r row; do
        [[ -n $row ]] || continue
        if [[ -n ${failed[$row]-} ]]; then
            fail_row "$row" "${failed[$row]}"
        elif [[ -z ${lines[$row]-} ]]; then
            fail_row "$row" "no result"
        else
            check_row "$row" <<<"${lines[$row]%$'\n'}"
        fi
        unset "lines[$row]" "failed[$row]"
    done <<<"$names"
    for row in "${!lines[@]}" "${!failed[@]}"; do
        fail_row "$row" "reported, but not in the table"
    done
}

# Row $1 failed, because of $2.
fail_row() {
    local row
    rows_seen[$1]=1
    err "$1: FAILED: $2"
    for row in "${rows_failed[@]}"; do
        [[ $row != "$1" ]] || return 0
    done
    rows_failed+=("$1")
}

# The rows after $1 do not run here, because of $1.
skip_rows() {
    local reason=$1 row
    shift
    for row in "$@"; do
        say "$row: skipped: $reason"
        rows_seen[$row]=1
        rows_skipped+=("$row")
    done
}

# The rows the area must run, a line each: those of its table. An area that runs each line of
# its table more than once defines its own.
area_rows() {
    table_names
}

# Ends the area: 1 if a row failed or a row it must run did not, else 77 (skipped, as CTest
# counts it) if one could not run here, else 0.
rows_end() {
    local row rows
    # Read first, not in a process substitution, whose failure no one would see.
    rows=$(area_rows) || { err "the area's rows could not be read from its table"; exit 1; }
    while IFS= read -r row; do
        [[ -z $row || -n ${rows_seen[$row]-} ]] || fail_row "$row" "in the table, but not run"
    done <<<"$rows"
    if [[ -n $race_who ]]; then
        say "$race_count of the $race_who runs logged the race line"
        ((race_count <= race_ceiling)) || fail_row "the race line" \
            "$race_count $race_who runs logged it, more than the table's $race_ceiling"
    fi
    if ((${#rows_failed[@]})); then
        err "failed: $(printf '"%s" ' "${rows_failed[@]}")"
        exit 1
    elif ((${#rows_skipped[@]})); then
        say "skipped: $(printf '"%s" ' "${rows_skipped[@]}")"
        exit 77
    fi
    say "every row passed"
    exit 0
}
