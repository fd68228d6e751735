# shellcheck shell=bash disable=SC2154 # readings.sh's run_status and run_reading
# A row's runs: its folder, the program and echo run side by side into its standard output,
# their readings, and the program alone run beside a runtime's row. Needs readings.sh's runs
# and readings, wants.sh's wants, checks.sh's checks and table.sh's table_find.

# The folder where row $1's runs leave their standard error, traces and status: in folder $2,
# or where it is not given, in the runs' folder under TMPDIR. Named by the row, each byte other
# than a letter or a digit as _.
row_folder() {
    echo "${2:-${TMPDIR:-/tmp}/runs}/${1//[^A-Za-z0-9]/_}"
}

# One run of a row: run_into's arguments after $1, its status kept in file $1.
row_run() {
    local status=$1
    shift
    run_into "$@"
    echo "$run_status" >"$status"
}

# Row $1's runs, started side by side with standard output a file in folder $2 (WHO.out and
# WHO-traced.out), opened as run_into's $1 says ($3): program $4 (hello) and echo Hello (echo),
# each once as it is and once under strace, each after the command after $4, which execs the
# rest. Their process ids go in array row_pids, for the caller to wait for (and not for the
# servers, which are jobs too), before it takes their readings (row_readings).
row_pids=()
row_start() {
    local row=$1 dir=$2 mode=$3 program=$4 runs who command
    shift 4
    row_pids=()
    runs=$(row_folder "$row")
    mkdir -p "${runs%/*}"
    mkdir -m 777 "$runs"
    for who in hello echo; do
        command=("$program")
        [[ $who == hello ]] || command=(echo Hello)
        row_run "$runs/$who.status" "$mode" "$dir/$who.out" "$runs/$who.err" "" "$@" \
            "${command[@]}" &
        row_pids+=($!)
        row_run "$runs/$who-traced.status" "$mode" "$dir/$who-traced.out" \
            "$runs/$who-traced.err" "$runs/$who.trace" "$@" "${command[@]}" &
        row_pids+=($!)
    done
}

# Row $1's readings, a line each: "hello" or "echo", a tab, the reading, with the bytes the
# filesystem stored in folder $2. The failed call is the traced run's; the rest the other's.
row_readings() {
    local runs who
    runs=$(row_folder "$1")
    for who in hello echo; do
        printf '%s\t%s\n' "$who" "$(reading "$(<"$runs/$who.status")" "$runs/$who.err" \
            "$2/$who.out" "$runs/$who.trace")"
    done
}

# Row $1: its runs writing into folder $2, which the filesystem stores in folder $3, opened as
# run_into's $1 says ($4), with program $5; checked at once.
row() {
    local readings
    row_start "$1" "$2" "$4" "$5" env
    wait "${row_pids[@]}"
    readings=$(row_readings "$1" "$3")
    check_row "$1" <<<"$readings"
}

# The table of the program alone: its reading for each condition of standard output.
alone_table=$(dirname "${BASH_SOURCE[0]}")/../alone.table

# The program alone, the command after $2, run with standard output destination $2 (a note in
# parentheses after it passed over) as row $1's run "alone", in the row's folder (row_folder),
# checked against the table of the program alone. Every area that runs the program through a
# runtime runs it so beside each.
alone_check() {
    local row=$1 destination=${2%% (*} dir
    # shellcheck disable=SC2034 # table_find's, passed by name
    local -A cell=()
    shift 2
    dir=$(row_folder "$row")
    destination_reading "$destination" alone "$dir" env --default-signal=PIPE "$@"
    if ! table_find "$alone_table" destination "$destination"; then
        fail_row "$row" "the table of the program alone has no destination $destination"
        return
    fi
    check_run "$row" alone "$run_reading" "$(wanted_reading cell flush alone "$run_reading")"
}
