# shellcheck shell=bash
# Sourced by tests/system/run.sh: the table of every runtime in docs/container.md, checked
# against what the image's areas measured in this same run (their readings, which run.sh
# keeps beside the areas' work folders, each named by its run). Each cell the table beside this file names is
# rendered from those readings, and the docs' cell must say the same.

summary_columns=(alone podman docker containerd gvisor swarm)
summary_header="| standard output | the program alone | podman | Docker | containerd | gVisor | Swarm |"
# shellcheck disable=SC2154 # run.sh's, as are system_messages and system_readings
summary_doc=$system_dir/../../docs/container.md

# Every reading of the areas the table names, by "AREA<TAB>ROW<TAB>RUN"; the docs' cells, by
# "ROW<TAB>COLUMN"; the cells as measured, likewise.
declare -A summary_readings=() summary_docs=() summary_cells=()

# Prints table line `fields`' area.
summary_area_name() {
    echo "${fields[2]}"
}

# The rows, a line each, in the table's order.
area_rows() {
    table_names | awk '!seen[$0]++'
}

# The error that message $1 names if it is one of the program's own (tests/messages), else
# false.
summary_error() {
    local name template prefix suffix error
    # shellcheck disable=SC2154
    while IFS=$'\t' read -r name template; do
        [[ $name != \#* && $template == *%s* ]] || continue
        prefix=${template%%%s*} suffix=${template#*%s}
        [[ $1 == "$prefix"*"$suffix" ]] || continue
        error=${1#"$prefix"}
        echo "${error%"$suffix"}"
        return
    done <"$system_messages"
    return 1
}

# Reading $1 as a cell shows it: the status; the program's own message by the error it names,
# in italics, another program's whole line in backquotes, a container's id in it as ID; the
# bytes stored in backquotes, or "the container's id"; "nothing" where there is neither. A
# reading of another form (a swarm's) in backquotes, as it is.
summary_text() {
    local form='^exit ([^,]*), "(.*)", stored "(.*)", failed call: [^,]*$' text message bytes
    if [[ ! $1 =~ $form ]]; then
        echo "\`$1\`"
        return
    fi
    text=${BASH_REMATCH[1]} message=${BASH_REMATCH[2]} bytes=${BASH_REMATCH[3]}
    if [[ -n $message ]]; then
        if message=$(summary_error "$message"); then
            text+=", *$message*"
        else
            text+=", \`$(sed -E 's/[0-9a-f]{64}/ID/g' <<<"${BASH_REMATCH[2]}")\`"
        fi
    fi
    case $bytes in
    "") [[ -n ${BASH_REMATCH[2]} ]] || text+=", nothing" ;;
    '{cid}\n') text+=", the container's id" ;;
    *) text+=", \`$bytes\`" ;;
    esac
    echo "$text"
}

# Table line `fields`: its reading added to its cell; fails its row where the area has none.
summary_add() {
    local key="${fields[0]}"$'\t'"${fields[1]}" reading text
    reading=${summary_readings["${fields[2]}"$'\t'"${fields[3]}"$'\t'"${fields[4]}"]-}
    if [[ -z $reading ]]; then
        fail_row "${fields[0]}" "the ${fields[2]} area has no reading of ${fields[3]}, ${fields[4]}"
        return
    fi
    text=$(summary_text "$reading")
    [[ -z ${fields[5]} ]] || text="${fields[5]}: $text"
    summary_cells[$key]+=${summary_cells[$key]:+; }$text
}

# The areas' readings read, true; or, where an area the table names has none of this run,
# every row skipped, saying why.
summary_read() {
    # shellcheck disable=SC2154
    local dir=${system_readings%/*} area row who reading rows run why=''
    for area in $(table_each_row "$system_dir/summary/table" summary_area_name | sort -u); do
        run=
        [[ ! -s $dir/$area.readings ]] || IFS= read -r run <"$dir/$area.readings"
        if [[ -z $run ]]; then
            why="the $area area has left no readings in $dir: it runs first"
        elif [[ $run != "#run"$'\t'"${system_run:?}" ]]; then
            why="the $area area's readings are of another run (${run#*$'\t'}), not of this"
            why+=" one ($system_run): run it in the same ctest, or set HELLO_SYSTEM_RUN"
        fi
        if [[ -n $why ]]; then
            mapfile -t rows < <(area_rows)
            skip_rows "$why" "${rows[@]}"
            return 1
        fi
        while IFS=$'\t' read -r row who reading; do
            [[ $row != "#run" ]] || continue
            summary_readings["$area"$'\t'"$row"$'\t'"$who"]=$reading
        done <"$dir/$area.readings"
    done
}

# The docs' table of every runtime: its cells, bold taken out, in summary_docs; rows that the
# table does not have fail.
summary_read_docs() {
    local line in=0 column rows
    rows=$(area_rows)
    while IFS= read -r line; do
        if [[ $line == "$summary_header" ]]; then
            in=1
        elif ((in)) && [[ $line == "|"* ]]; then
            [[ $line != "|---"* ]] || continue
            line=${line#|}
            table_fields "${line%|}"
            for column in "${!summary_columns[@]}"; do
                summary_docs["${fields[0]}"$'\t'"${summary_columns[column]}"]=${fields[column + 1]//\*\*/}
            done
            grep -qxF -- "${fields[0]}" <<<"$rows" ||
                fail_row "${fields[0]}" "a row of the docs' table that the measured one has not"
        elif ((in)); then
            return
        fi
    done <"$summary_doc"
    ((in)) || fail_row "the docs' table" "no line '$summary_header' in $summary_doc"
}

# Row $1's cells checked against the docs'. A status "A or B" in the docs' cell stands for
# either, as the run goes.
summary_check() {
    local column key got want alternatives
    for column in "${summary_columns[@]}"; do
        key=$1$'\t'$column
        got=${summary_cells[$key]:-—} want=${summary_docs[$key]-(no such cell in the docs)}
        if [[ $want =~ ^([0-9]+)\ or\ ([0-9]+)(.*)$ ]]; then
            alternatives=" ${BASH_REMATCH[1]} ${BASH_REMATCH[2]} "
            [[ $alternatives != *" ${got%%,*} "* || ${got#*,} != "${BASH_REMATCH[3]#,}" ]] ||
                want=$got
        fi
        check_run "$1" "$column" "$got" "$want"
    done
}

# The table as measured, in the docs' form.
summary_print() {
    local row column line
    say "measured:"
    echo "$summary_header"
    echo "|---|---|---|---|---|---|---|"
    while IFS= read -r row; do
        line="| $row |"
        for column in "${summary_columns[@]}"; do
            line+=" ${summary_cells[$row$'\t'$column]:-—} |"
        done
        echo "$line"
    done < <(area_rows)
}

area_main() {
    local row
    summary_read || return 0
    table_each_row "$system_dir/summary/table" summary_add
    summary_read_docs
    while IFS= read -r row; do
        summary_check "$row"
    done < <(area_rows)
    summary_print
}
