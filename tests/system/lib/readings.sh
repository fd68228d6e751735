# shellcheck shell=bash
# Runs and their readings. A row is a condition of standard output; each of its runs (the
# program, echo Hello beside it, the program in a container) gives one reading:
#   exit STATUS, "STANDARD ERROR", stored "BYTES", failed call: CALL
# with the bytes escaped as quoted() writes them, and CALL the call on descriptor 1 that failed
# first under strace (write, close, none; - where the run was not traced). Reads the area's
# table (system_dir and system_area, all.sh's) for its race line; needs say.sh's err and
# fixtures/fill.sh's full_fs.

# What the last run left: its status (run_into), the file that stores its bytes
# (destination_run) and its reading (destination_reading, and an area's own readers alike).
run_status=0
run_stored=
# shellcheck disable=SC2034 # the areas'
run_reading=

# A table's race line, a comment: "# race: WHO | CEILING | LINE": the run WHO of a row (the
# runtime's, as destination_run names it) may log LINE, a regular expression of a whole line,
# when it races its container's end; the line is taken out of that run's standard error, and
# at most CEILING runs of the area may hold it. Read from the area's table by table_race into
# race_who, race_ceiling and race_line (none where the table has no such line); race_count
# counts the runs that held it, for the area's end (checks.sh's rows_end).
race_who='' race_ceiling=0 race_line='' race_count=0
table_race() {
    local line fields
    # shellcheck disable=SC2154 # all.sh's
    line=$(sed -n 's/^# race: //p' "$system_dir/$system_area/table" 2>/dev/null)
    [[ -n $line ]] || return 0
    table_fields "$line"
    if [[ $line == *$'\n'* || ${#fields[@]} != 3 || -z ${fields[0]} || -z ${fields[2]} ||
        ! ${fields[1]} =~ ^[0-9]+$ ]]; then
        err "$system_area/table: a race line is one line, WHO | CEILING | LINE: $line"
        return 1
    fi
    # shellcheck disable=SC2034 # checks.sh's
    race_who=${fields[0]} race_ceiling=${fields[1]} race_line=${fields[2]}
}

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

# Runs the command after $3 as WHO $2 of the row whose folder is $3, with standard error
# WHO.err there and standard output destination $1 of a table: file (a new file, WHO.out),
# /dev/full, read-only (WHO.out, empty, opened read-only), null-ro (/dev/null opened
# read-only), gone-pipe (the folder's fifo, whose reader has gone) or full-fs (a new file on a
# filesystem with no room left); a note in parentheses after it is passed over. The file that
# stores the bytes goes in run_stored. An argument holding {log} names that file there: the
# command writes the bytes into it itself, as a log, and its own standard output goes to a new
# file, WHO.stdout. Its status goes in run_status; false for another destination.
destination_run() {
    local dest=${1%% (*} who=$2 dir=$3 mode=create target arg command=()
    shift 3
    run_stored=$dir/$who.out
    : >"$run_stored"
    case $dest in
    file) target=$run_stored ;;
    /dev/full) target=/dev/full ;;
    read-only) mode=read target=$run_stored ;;
    null-ro) mode=read target=/dev/null ;;
    gone-pipe)
        mode=gone-pipe target=$dir/fifo
        [[ -p $target ]] || mkfifo "$target"
        ;;
    full-fs)
        # One for the area's rows, beside their folders (row_folder makes no name with a dot).
        target=${dir%/*}/.full
        mountpoint -q "$target" || full_fs "$target"
        run_stored=$target/${dir##*/}-$who.out target=$run_stored
        ;;
    *) return 1 ;;
    esac
    for arg in "$@"; do
        [[ $arg != *"{log}"* ]] || mode=create target=$dir/$who.stdout
        command+=("${arg//\{log\}/$run_stored}")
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

# The reading, into run_reading, of destination_run's run with its arguments; run_reading says
# so where $1 is no destination.
destination_reading() {
    if destination_run "$@"; then
        run_reading=$(reading "$run_status" "$3/$2.err" "$run_stored" "")
    else
        # shellcheck disable=SC2034 # the caller's
        run_reading="(no destination $1)"
    fi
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
