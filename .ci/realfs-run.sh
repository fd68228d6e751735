# shellcheck shell=bash
# Sourced by .ci/realfs.sh: the filesystems of the realfs step, filled or started as FUSE
# servers, a program run with its standard output a file on one, and the row that shows what
# it and /bin/echo did there.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# Says that the rows after $1 do not run here, and why ($1).
realfs_skip() {
    local reason=$1 row
    shift
    for row in "$@"; do
        say "$row: skipped: $reason"
    done
}

# Mounts a tmpfs of size $2 on folder $1, made.
realfs_tmpfs() {
    mkdir -p "$1"
    mount -t tmpfs -o "size=$2,mode=0755" hello-realfs "$1"
}

# Fills the filesystem of folder $1 with a file until a write fails with error text $2.
realfs_fill() {
    local error
    if error=$(LC_ALL=C timeout 60 cat /dev/zero 2>&1 >"$1/fill"); then
        err "$1: cat /dev/zero ended without an error"
        return 1
    fi
    if [[ $error != *": $2" ]]; then
        err "$1: filling it ended with '$error', not '$2'"
        return 1
    fi
}

# Why FUSE rows with tool $1 cannot run here, if they cannot.
fuse_lack() {
    if ! command -v "$1" >/dev/null; then
        echo "no $1"
    elif [[ ! -c /dev/fuse ]] || ! grep -qw fuse /proc/filesystems; then
        echo "the kernel has no FUSE (/dev/fuse)"
    elif ! command -v fusermount3 >/dev/null; then
        echo "no fusermount3 (fuse3)"
    fi
}

# Is folder $1 a mount point? From the mount table, since a FUSE mount whose server has died
# cannot be looked at.
is_mounted() {
    findmnt -rn -o TARGET | grep -qxF -- "$1"
}

# Starts the FUSE server after $2 in the foreground, as a server of the step, with mount point
# $1 (made) as its last argument and its messages in log $2; waits at most 10 s for the mount.
start_fuse() {
    local dir=$1 log=$2 pid
    shift 2
    mkdir -p "$dir"
    start_server pid "$log" "$@" "$dir"
    await_server "$pid" is_mounted "$dir" && return 0
    err "$1 mounted nothing on $dir within 10 s, or ended:"
    cat "$log" >&2
    return 1
}

# Runs the command after $4 with standard output file $2 (created, or opened for appending if
# $1 is "append"), standard error file $3, no input, the C locale and at most 20 s, under
# strace writing trace $4 unless $4 is empty. Its status goes in run_status. The shell that
# opens the file execs the command, so the command's close of it is the last one.
realfs_run() {
    local mode=$1 out=$2 errors=$3 trace=$4 tracer=()
    shift 4
    # shellcheck disable=SC2054 # strace's list
    [[ -z $trace ]] || tracer=(strace -qq -o "$trace" -e trace=write,close)
    run_status=0
    # shellcheck disable=SC2016 # expanded by that shell
    timeout --foreground -k 5 20 "${tracer[@]}" env -i PATH=/usr/bin:/bin LC_ALL=C sh -c '
        exec 2>"$1" </dev/null
        if [ "$3" = append ]; then exec >>"$2"; else exec >"$2"; fi
        shift 3
        exec "$@"' sh "$errors" "$out" "$mode" "$@" || run_status=$?
}

# The system call (write or close) on descriptor 1 that failed first in strace's trace $1, or
# "none".
failed_call() {
    awk 'match($0, /^(write|close)\(1[,)].* = -1 /) { print substr($0, 1, 5); found = 1; exit }
        END { if (!found) print "none" }' "$1"
}

# The bytes of file $1 in double quotes, backslashes and line feeds escaped; with $2 set, less
# one final line feed.
quoted() {
    local text=
    if [[ ! -e $1 ]]; then
        echo '(no file)'
        return
    fi
    IFS= read -r -d '' text <"$1" || true
    [[ -z ${2-} ]] || text=${text%$'\n'}
    text=${text//\\/\\\\}
    echo "\"${text//$'\n'/\\n}\""
}

# Row $1: the program (realfs_hello), then /bin/echo Hello, with standard output a file in
# folder $2 opened as realfs_run's $1 says, from $4, which the filesystem stores in folder $3.
# The program must end with status $5, print the message naming error text $6 (none if empty),
# leave bytes $7 stored and, run again under strace, see the error first at system call $8
# (write, close or none). Work files go in realfs_work; a failed row is added to realfs_failed.
# shellcheck disable=SC2154 # realfs_work and realfs_hello are the step's
realfs_row() {
    local row=$1 dir=$2 store=$3 mode=$4 status=$5 text=$6 stored=$7 call=$8 message got where
    local runs=$realfs_work/runs
    mkdir -p "$runs"
    realfs_run "$mode" "$dir/hello.out" "$runs/hello.err" "" "$realfs_hello"
    got=$run_status
    realfs_run "$mode" "$dir/traced.out" "$runs/traced.err" "$runs/trace" "$realfs_hello"
    where=$(failed_call "$runs/trace")
    say "$row: hello:     exit $got, $(quoted "$runs/hello.err" line)," \
        "stored $(quoted "$store/hello.out"), failed call: $where"
    realfs_run "$mode" "$dir/echo.out" "$runs/echo.err" "" /bin/echo Hello
    say "$row: /bin/echo: exit $run_status, $(quoted "$runs/echo.err" line)," \
        "stored $(quoted "$store/echo.out")"
    message=
    [[ -z $text ]] || message="Failed to flush stdout: $text"$'\n'
    if [[ $got != "$status" || $where != "$call" ]] ||
        ! cmp -s "$runs/hello.err" <(printf '%s' "$message") ||
        ! cmp -s "$store/hello.out" <(printf '%s' "$stored"); then
        err "$row: FAILED: hello should end with exit $status, \"${message%$'\n'}\"," \
            "stored \"${stored//$'\n'/\\n}\", failed call: $call"
        realfs_failed+=("$row")
    fi
}
