# shellcheck shell=bash
# Sourced by every area's script (tests/system/AREA/run.sh) and by the scripts that run in the
# VM: a row's runs and their readings, the one check of a reading against its table, and the
# servers an area starts. A row is a condition of standard output; each of its runs (the
# program, echo Hello beside it, the program in a container) gives one reading:
#   exit STATUS, "STANDARD ERROR", stored "BYTES", failed call: CALL
# with the bytes escaped as quoted() writes them, and CALL the call on descriptor 1 that failed
# first under strace (write, close, none; - where the run was not traced).

system_area=${system_area:-system}
system_dir=${system_dir:-$(dirname "${BASH_SOURCE[0]}")/..}
system_messages=${system_messages:-$system_dir/../messages}
# shellcheck source=tests/system/fixtures/fill.sh
. "$(dirname "${BASH_SOURCE[0]}")/../fixtures/fill.sh"
# shellcheck source=tests/shared/servers.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../shared/servers.sh"

# shellcheck disable=SC2034 # say.sh's
speaker=$system_area
# shellcheck source=tests/shared/say.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../shared/say.sh"
# shellcheck source=tests/shared/table.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../shared/table.sh"

# The lines that the command after $1 prints, into array $1; false where the command fails.
# Read whole first: a process substitution's status is dropped, and its failure with it.
# shellcheck disable=SC2034 # the caller's array, by name
collect_lines() {
    local -n collected=$1
    local text
    shift
    text=$("$@") || return
    collected=()
    [[ -z $text ]] || mapfile -t collected <<<"$text"
}

# --- runs and their readings

# Runs the command after $4 with standard output file $2, opened as $1 says: "create",
# "append", "read" (read-only), or "gone-pipe" ($2 a fifo, whose one reader has gone once it is
# open), with standard error file $3, no input, the C locale and at most $run_ceiling s (20
# unless set), under strace writing trace $4 unless $4 is empty, as user $run_as (a uid) where
# set. Its status goes in run_status. The shell that opens the file execs the command, so the
# command's close of it is the last one.
run_into() {
    local mode=$1 out=$2 errors=$3 trace=$4 tracer=()
    shift 4
    # shellcheck disable=SC2054 # strace's list
    [[ -z $trace ]] || tracer=(strace -qq -o "$trace" -e trace=write,close)
    [[ -z ${run_as-} ]] || tracer=(setpriv --reuid="$run_as" --regid="$run_as" --clear-groups \
        "${tracer[@]}")
    run_status=0
    # shellcheck disable=SC2016 # expanded by that shell
    timeout --foreground -k 5 "${run_ceiling:-20}" "${tracer[@]}" \
        env -i PATH=/usr/bin:/bin LC_ALL=C sh -c '
        exec 2>"$1" </dev/null
        case $3 in
        append) exec >>"$2" ;;
        read) exec 1<"$2" ;;
        gone-pipe) exec 3<>"$2" 1>"$2" 3<&- ;;
        *) exec >"$2" ;;
        esac
        shift 3
        exec "$@"' sh "$errors" "$out" "$mode" "$@" || run_status=$?
}

# Runs the command after $2 as WHO $2 of the row whose folder is $row_dir, with standard error
# WHO.err there and standard output destination $1 of a table: file (a new file, WHO.out),
# /dev/full, read-only (WHO.out, empty, opened read-only), null-ro (/dev/null opened
# read-only), gone-pipe (the folder's fifo, whose reader has gone) or full-fs (a new file on a
# filesystem with no room left); a note in parentheses after it is passed over. The file that
# stores the bytes goes in variable stored. An argument holding {log} names that file there:
# the command writes the bytes into it itself, as a log, and its own standard output goes to a
# new file, WHO.stdout. Its status goes in run_status; false for another destination.
destination_run() {
    # shellcheck disable=SC2154 # the caller's
    local dest=${1%% (*} who=$2 dir=$row_dir mode=create target arg command=()
    shift 2
    stored=$dir/$who.out
    : >"$stored"
    case $dest in
    file) target=$stored ;;
    /dev/full) target=/dev/full ;;
    read-only) mode=read target=$stored ;;
    null-ro) mode=read target=/dev/null ;;
    gone-pipe)
        mode=gone-pipe target=$dir/fifo
        [[ -p $target ]] || mkfifo "$target"
        ;;
    full-fs)
        # One for the area's rows, beside their folders (row_folder makes no name with a dot).
        target=${dir%/*}/.full
        mountpoint -q "$target" || full_fs "$target"
        stored=$target/${dir##*/}-$who.out target=$stored
        ;;
    *) return 1 ;;
    esac
    for arg in "$@"; do
        [[ $arg != *"{log}"* ]] || mode=create target=$dir/$who.stdout
        command+=("${arg//\{log\}/$stored}")
    done
    run_into "$mode" "$target" "$dir/$who.err" "" "${command[@]}"
    # A line that the runtime logs now and then when it races its container's end (the
    # table's race line) is taken out of the runtime's own runs, and counted.
    if [[ $who == "${race_who-}" ]] && grep -qx "$race_line" "$dir/$who.err"; then
        race_count=$((race_count + 1))
        grep -vx "$race_line" "$dir/$who.err" >"$dir/$who.kept" || true
        mv "$dir/$who.kept" "$dir/$who.err"
    fi
}

# The reading, into variable got, of destination_run's run with its arguments; got says so
# where $1 is no destination.
destination_reading() {
    if destination_run "$@"; then
        got=$(reading "$run_status" "$row_dir/$2.err" "$stored" "")
    else
        got="(no destination $1)"
    fi
}

# --- fixtures

# The ERR trap of an area's shell (run.sh): command $2 failed with status $1 at line $4 of
# file $3, and the area stops, failed. A subshell's failure says nothing itself: its status
# reaches the command that started it.
area_stopped() {
    local what="'$2' failed"
    [[ $BASHPID == "${system_shell-}" ]] || return 0
    # A function that returned false is named by the call.
    [[ $2 != return* ]] || what="the call there failed"
    err "the area stopped: $what with status $1, at ${3#"$system_dir/"}:$4"
    exit 1
}

# The fixture named $1 could not make its condition: the area fails, saying what it saw ($2),
# before any row of the program runs on it.
fixture_failed() {
    err "fixture $1: FAILED: $2"
    exit 1
}

# The system call (write or close) on descriptor 1 that failed first in strace's trace $1,
# "none", or "-" where there is no trace.
failed_call() {
    [[ -e $1 ]] || { echo -; return; }
    awk 'match($0, /^(write|close)\(1[,)].* = -1 /) { print substr($0, 1, 5); found = 1; exit }
        END { if (!found) print "none" }' "$1"
}

# The bytes of file $1 in double quotes, every one of them: a backslash and a line feed escaped
# as \\ and \n, and each byte that is not printable ASCII (NUL, a byte from 0x80) as \xHH, so
# that a file whose size was kept but whose data was lost reads as its NULs; with $2 set, less
# one final line feed. perl reads the bytes: a bash variable cannot hold a NUL.
quoted() {
    if [[ ! -e $1 ]]; then
        echo '(no file)'
        return
    fi
    # shellcheck disable=SC2016 # perl's
    env -i PATH=/usr/bin:/bin LC_ALL=C perl -C0 -e '
        my $less_line = shift;
        local $/;
        my $text = <STDIN> // "";
        $text =~ s/\n\z// if $less_line ne "";
        $text =~ s/\\/\\\\/g;
        $text =~ s/\n/\\n/g;
        $text =~ s/([^\x20-\x7e\\])/sprintf("\\x%02x", ord $1)/ge;
        print "\"$text\"\n";' "${2-}" <"$1"
}

# The reading of a run that ended with status $1, its standard error in file $2, the bytes it
# stored in file $3 and strace's trace in file $4 (no such file: not traced).
reading() {
    printf 'exit %s, %s, stored %s, failed call: %s' "$1" "$(quoted "$2" line)" \
        "$(quoted "$3")" "$(failed_call "$4")"
}

# --- a row's runs

# The folder where row $1's runs leave their standard error, traces and status.
row_folder() {
    echo "${TMPDIR:-/tmp}/runs/${1//[^A-Za-z0-9]/_}"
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
    row_start "$1" "$2" "$4" "$5" env
    wait "${row_pids[@]}"
    check_row "$1" < <(row_readings "$1" "$3")
}

# --- the tables

# The message of tests/messages named $1 for error text $2.
message() {
    local name text
    while IFS=$'\t' read -r name text; do
        [[ $name == "$1" ]] && { printf '%s\n' "${text//%s/$2}"; return; }
    done <"$system_messages"
    err "tests/messages has no message $1"
    return 1
}

# The runs whose readings a row of the table holds: the columns RUN.status, a line each.
table_runs() {
    local column
    for column in "${table_columns[@]}"; do
        [[ $column != *.status ]] || echo "${column%.status}"
    done
}

# The reading that the row in `cell` wants of run $2, whose message, where it has one, is
# message $1 of tests/messages ("echo": /bin/echo's own), from its columns RUN.status (an exit
# status; "A or B": either, taken as whichever the reading in variable got ends with),
# RUN.error (the error its message names; none if empty; "=LINE": the whole line, another
# program's, {cid} standing for $3, the id of the container the run started), RUN.stored (the
# bytes) and RUN.call (the failed call; "-", not traced, where the table has no such column).
wanted() {
    local status=${cell[$2.status]} text=${cell[$2.error]} stored=${cell[$2.stored]}
    local call=${cell[$2.call]--} line="" alternative
    for alternative in ${status// or / }; do
        [[ ${got-} != "exit $alternative,"* ]] || status=$alternative
    done
    if [[ $text == =* ]]; then
        line=${text#=}
        line=${line//\{cid\}/${3-}}
    elif [[ -n $text && $1 == echo ]]; then
        line="echo: write error: $text"
    elif [[ -n $text ]]; then
        line=$(message "$1" "$text")
    fi
    printf 'exit %s, "%s", stored "%s", failed call: %s' "$status" "$line" "$stored" "$call"
}

# The table of the program alone: its reading for each condition of standard output.
alone_table=$(dirname "${BASH_SOURCE[0]}")/../alone.table

# The program alone, the command after $2, run with standard output destination $2 (a note in
# parentheses after it passed over) as row $1's run "alone", checked against the table of the
# program alone. Every area that runs the program through a runtime runs it so beside each.
alone_check() {
    local row=$1 destination=${2%% (*} got
    local -A cell=()
    shift 2
    destination_reading "$destination" alone env --default-signal=PIPE "$@"
    if ! table_find "$alone_table" destination "$destination"; then
        fail_row "$row" "the table of the program alone has no destination $destination"
        return
    fi
    check_run "$row" alone "$got" "$(wanted flush alone)"
}

# The names of the rows of the area's table, a line each.
table_names() {
    table_column "$system_dir/$system_area/table"
}

# The readings that the area's table (AREA/table) wants of row $1, in the associative array
# `want`, by run; none if the table has no such row. Called plainly: a malformed table fails.
table_want() {
    local -A cell=()
    local table_columns=()
    want=()
    table_each_row "$system_dir/$system_area/table" table_want_row "$1"
}

# The readings of the row in `cell` into `want`, where the row is the first named $1.
table_want_row() {
    local run
    [[ ${#want[@]} == 0 && ${cell[${table_columns[0]}]} == "$1" ]] || return 0
    for run in $(table_runs); do
        want[$run]=$(wanted "$([[ $run == echo ]] && echo echo || echo flush)" "$run")
    done
}

# A table's race line, a comment: "# race: WHO | CEILING | LINE": the run WHO of a row (the
# runtime's, as destination_run names it) may log LINE, a regular expression of a whole line,
# when it races its container's end; the line is taken out of that run's standard error, and
# at most CEILING runs of the area may hold it. Read from the area's table into race_who,
# race_ceiling and race_line; none where the table has no such line.
race_who='' race_ceiling=0 race_line='' race_count=0
table_race() {
    local line fields
    line=$(sed -n 's/^# race: //p' "$system_dir/$system_area/table" 2>/dev/null)
    [[ -n $line ]] || return 0
    table_fields "$line"
    if [[ $line == *$'\n'* || ${#fields[@]} != 3 || -z ${fields[0]} || -z ${fields[2]} ||
        ! ${fields[1]} =~ ^[0-9]+$ ]]; then
        err "$system_area/table: a race line is one line, WHO | CEILING | LINE: $line"
        return 1
    fi
    race_who=${fields[0]} race_ceiling=${fields[1]} race_line=${fields[2]}
}

# --- the check, and what a run of an area ends with

# Checks row $1's readings, on standard input as row_readings writes them, against its table.
check_row() {
    local who got
    local -A want
    table_want "$1"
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
