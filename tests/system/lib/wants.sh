# shellcheck shell=bash disable=SC2154 # all.sh's system_*, table.sh's cell and table_columns
# What the tables want: the reading a row of a table wants of each of its runs, its message
# taken from tests/messages (system_messages, all.sh's), and the rows of the area's table
# (system_dir/system_area/table). Needs table.sh's reader and say.sh's err.

# The message of tests/messages named $1 for error text $2.
message() {
    local name text
    while IFS=$'\t' read -r name text; do
        [[ $name == "$1" ]] && { printf '%s\n' "${text//%s/$2}"; return; }
    done <"$system_messages"
    err "tests/messages has no message $1"
    return 1
}

# The runs whose readings a row of the table being read holds (table_columns, table.sh's): the
# columns RUN.status, a line each.
table_runs() {
    local column
    for column in "${table_columns[@]}"; do
        [[ $column != *.status ]] || echo "${column%.status}"
    done
}

# The reading that a row, the associative array named $1 (cells by column name), wants of run
# $3, whose message, where it has one, is message $2 of tests/messages ("echo": /bin/echo's
# own), from its columns RUN.status (an exit status; "A or B": either, taken as whichever
# reading $4 ends with, where given), RUN.error (the error its message names; none if empty;
# "=LINE": the whole line, another program's, {cid} standing for $5, the id of the container
# the run started), RUN.stored (the bytes) and RUN.call (the failed call; "-", not traced,
# where the table has no such column).
wanted_reading() {
    local -n wanted_row=$1
    local status=${wanted_row[$3.status]} text=${wanted_row[$3.error]}
    local stored=${wanted_row[$3.stored]} call=${wanted_row[$3.call]--} line="" alternative
    for alternative in ${status// or / }; do
        [[ ${4-} != "exit $alternative,"* ]] || status=$alternative
    done
    if [[ $text == =* ]]; then
        line=${text#=}
        line=${line//\{cid\}/${5-}}
    elif [[ -n $text && $2 == echo ]]; then
        line="echo: write error: $text"
    elif [[ -n $text ]]; then
        line=$(message "$2" "$text")
    fi
    printf 'exit %s, "%s", stored "%s", failed call: %s' "$status" "$line" "$stored" "$call"
}

# The names of the rows of the area's table, a line each.
table_names() {
    table_column "$system_dir/$system_area/table"
}

# The readings that the area's table (AREA/table) wants of row $1, in the associative array
# row_wants, by run; none if the table has no such row. Called plainly: a malformed table
# fails.
declare -A row_wants=()
table_want() {
    row_wants=()
    table_each_row "$system_dir/$system_area/table" table_want_row "$1"
}

# Where the row being read (table.sh's cell) is the first named $1, its readings into
# row_wants.
table_want_row() {
    local run
    [[ ${#row_wants[@]} == 0 && ${cell[${table_columns[0]}]} == "$1" ]] || return 0
    for run in $(table_runs); do
        row_wants[$run]=$(wanted_reading cell "$([[ $run == echo ]] && echo echo || echo flush)" \
            "$run")
    done
}
