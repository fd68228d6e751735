# shellcheck shell=bash
# Sourced by the CI's files and the system tests' alike: the one reader of tables, files of
# lines "A | B | C" under a header naming the columns. Needs say.sh's err.

# The fields of table line $1, split at "|" and trimmed, into array `fields`. An empty field
# stays a field.
table_fields() {
    local field
    fields=()
    IFS='|' read -r -a fields <<<"$1|"
    for field in "${!fields[@]}"; do
        fields[field]=${fields[field]#"${fields[field]%%[![:space:]]*}"}
        fields[field]=${fields[field]%"${fields[field]##*[![:space:]]}"}
    done
}

# Table file $1 read whole, into array table_columns (the header's names) and array
# table_lines (the rows' lines); false, saying why, where any line of it is malformed, so that
# no row runs from a table that is not whole. Lines starting with # are comments, and blank
# lines are passed over; the first other line is the header. Malformed: no header, a column
# named twice or not at all, a row with more or fewer cells than the header or with no name
# (its first cell), a byte of control other than a tab (NUL included), or a file not read.
table_read() {
    local table=$1 text line number=0 column
    local -A named=()
    table_columns=() table_lines=()
    # tr: NUL, which a bash variable cannot hold, as another byte of control, refused below.
    text=$(LC_ALL=C tr '\000' '\001' <"$table") || { err "$table: not read"; return 1; }
    if [[ $text == *[$'\001'-$'\010'$'\013'-$'\037'$'\177']* ]]; then
        err "$table: a byte of control (NUL, CR, ...) other than a tab or a line feed"
        return 1
    fi
    while IFS= read -r line; do
        number=$((number + 1))
        [[ ! $line =~ ^[[:space:]]*(#|$) ]] || continue
        table_fields "$line"
        if ((${#table_columns[@]} == 0)); then
            table_columns=("${fields[@]}")
            for column in "${table_columns[@]}"; do
                if [[ -z $column || -n ${named[$column]-} ]]; then
                    err "$table:$number: a header naming a column twice or not at all: $line"
                    return 1
                fi
                named[$column]=1
            done
        elif ((${#fields[@]} != ${#table_columns[@]})); then
            err "$table:$number: ${#fields[@]} cells, not the header's ${#table_columns[@]}: $line"
            return 1
        elif [[ -z ${fields[0]} ]]; then
            err "$table:$number: a row with no name: $line"
            return 1
        else
            table_lines+=("$line")
        fi
    done <<<"$text"
    ((${#table_columns[@]})) || { err "$table: no header"; return 1; }
}

# True if table file $1 is whole (table_read); an area checks its tables so before any row runs.
table_is_whole() {
    local table_columns table_lines
    table_read "$1"
}

# `cell`: the row being read, an associative array of its cells by column name: while the
# command of table_each_row runs, the reader's own (so that a reader inside that command leaves
# the outer row as it was); after table_find, the row found, in the caller's `cell` where it
# declares one. `table_columns`: the names of the columns, likewise.
declare -A cell=()
table_columns=()

# The one reader of a table, file $1 (table_read: a malformed line fails it before any row
# runs). The command after $1 runs for each row, in order and with no input, with the row's
# cells in `cell` and the names in `table_columns`. The command's failure is the reader's, at
# that row.
table_each_row() {
    local table=$1 line column fields status table_lines table_columns
    local -A cell=()
    shift
    table_read "$table" || return 1
    for line in "${table_lines[@]}"; do
        table_fields "$line"
        cell=()
        for column in "${!table_columns[@]}"; do
            cell[${table_columns[column]}]=${fields[column]}
        done
        # Plain, not under || (where bash would turn errexit off inside the command); with
        # errexit on, a failure has stopped the shell before the next line.
        "$@" </dev/null
        status=$?
        ((status == 0)) || { err "$table: the row '$line' failed"; return "$status"; }
    done
}

# The cells of the first row of table file $1 whose column $2 holds $3, and column $4 holds $5,
# and so on, in `cell`; false if none, or if the table is malformed (which it says). Every
# matching row is printed and the first kept: no pipe to head, whose early end could kill the
# reader.
table_find() {
    local found table=$1
    shift
    found=$(table_each_row "$table" table_row_if "$@") || return 1
    [[ -n $found ]] || return 1
    eval "cell=(${found%%$'\n'*})"
}

# Prints the row being read (`cell`), as a list for an associative array, where its column $1
# holds $2, its column $3 holds $4, and so on.
table_row_if() {
    local column
    while (($#)); do
        [[ ${cell[$1]-} == "$2" ]] || return 0
        shift 2
    done
    for column in "${table_columns[@]}"; do
        printf '[%q]=%q ' "$column" "${cell[$column]}"
    done
    echo
}

# Prints column $2 of every row of table file $1, a line each; the first column where $2 is
# not given (the rows' names).
table_column() {
    table_each_row "$1" table_cell_print "${2-}"
}

# Prints the row being read's cell in column $1, or in its first column where $1 is empty.
table_cell_print() {
    printf '%s\n' "${cell[${1:-${table_columns[0]}}]}"
}
