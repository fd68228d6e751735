#!/usr/bin/env bash
# The system tests' own reading of their tables and of the runs' results (tests/system/lib/),
# as the suites run it: a table with empty fields, and readings against what a row wants; then
# which line of each qemu version runs where, and the watch for a run that never ends
# (tests/system/fixtures/qemu.sh); which line of each podman version runs
# (tests/system/fixtures/podman.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/area"
system_area=area system_dir=$work system_messages=$here/../messages
# shellcheck source=tests/system/lib/all.sh
. "$here/lib/all.sh"
failures=0

# Case $1: command $2... must print exactly $3.
expect() {
    local got
    got=$("${@:2:$#-2}" 2>&1) || true
    [[ $got == "${*: -1}" ]] && return
    printf 'FAILED: %s\n  got:    %s\n  wanted: %s\n' "$1" "$got" "${*: -1}"
    failures=$((failures + 1))
}

fields_of() {
    table_fields "$1"
    printf '[%s]' "${fields[@]}"
}

expect "empty fields stay fields" fields_of " a, b | 1 |  | x\n | close " "[a, b][1][][x\n][close]"
expect "a last field that is empty" fields_of "a | 0 | | " "[a][0][][]"
expect "two empty fields in a row" fields_of "a |||z" "[a][][][z]"
expect "empty fields at the end, unspaced" fields_of "a|0||" "[a][0][][]"

# A row's wanted reading, from its cells by name: status $1, error $2, stored $3, call $4 (no
# such column where empty); message $5; the run's reading $6 and the container's id $7.
wanted_of() {
    local -A cell=([run.status]=$1 [run.error]=$2 [run.stored]=$3)
    [[ -z $4 ]] || cell[run.call]=$4
    wanted_reading cell "$5" run "${@:6}"
}
expect "a message with its error" wanted_of 1 "No space left on device" "" close flush \
    'exit 1, "Failed to flush stdout: No space left on device", stored "", failed call: close'
expect "no message where no error" wanted_of 0 "" 'Hello\n' none flush \
    'exit 0, "", stored "Hello\n", failed call: none'
expect "echo's own message" wanted_of 1 "Broken pipe" "" write echo \
    'exit 1, "echo: write error: Broken pipe", stored "", failed call: write'
expect "no call column: not traced" wanted_of 0 "" "" "" flush \
    'exit 0, "", stored "", failed call: -'
expect "another program's line, with the container's id" wanted_of 126 \
    "=Error: attaching to container {cid}: write /dev/stdout: no space left on device" "" - flush "" 5e1f \
    'exit 126, "Error: attaching to container 5e1f: write /dev/stdout: no space left on device", stored "", failed call: -'
either() {
    wanted_of "0 or 141" "" "" "" flush "$1"
}
expect "either status, as the run ended" either 'exit 141, "", stored "", failed call: -' \
    'exit 141, "", stored "", failed call: -'
expect "neither status: no reading equals it" either 'exit 1, "", stored "", failed call: -' \
    'exit 0 or 141, "", stored "", failed call: -'

printf 'Hello\n' >"$work/stored"
printf 'back\\slash\n' >"$work/error"
: >"$work/none"
expect "a reading, its bytes escaped" reading 1 "$work/error" "$work/stored" "$work/no-trace" \
    'exit 1, "back\\slash", stored "Hello\n", failed call: -'

# Every byte of a file read back: NULs (a file whose size was kept and data lost) and bytes
# that are not printable ASCII as \xHH, so that no reading of them is "nothing stored". The
# bytes as printf's format | "line": less a final line feed | the reading.
read_back() {
    local bytes=(quoted "$work/bytes")
    [[ -z $2 ]] || bytes+=(line)
    # shellcheck disable=SC2059 # the case's bytes, as a format
    printf "$1" >"$work/bytes"
    "${bytes[@]}"
}
while IFS='|' read -r name bytes less wanted; do
    expect "read back: $name" read_back "$bytes" "$less" "$wanted"
done <<'CASES'
six NULs|\0\0\0\0\0\0||"\x00\x00\x00\x00\x00\x00"
a NUL after the line|Hello\n\0junk||"Hello\n\x00junk"
bytes from 0x80|\342\200\224\377\n||"\xe2\x80\x94\xff\n"
a byte of control and a tab|\033[1m\t.||"\x1b[1m\x09."
plain text|Hello\n||"Hello\n"
plain text, less its line feed|Hello\n|line|"Hello"
only the final line feed goes|Hello\n\n|line|"Hello\n"
a NUL at the end, less no line feed|Hello\n\0|line|"Hello\n\x00"
a backslash|a\\b||"a\\b"
nothing|||""
CASES

# Standard output opened read-only, and a pipe whose reader has gone, as run_into opens them.
run_reading() {
    run_into "$1" "$2" "$work/run.err" "" env --default-signal=PIPE echo Hello
    reading "$run_status" "$work/run.err" "$3" ""
}
mkfifo "$work/fifo"
expect "standard output read-only" run_reading read "$work/none" "$work/none" \
    'exit 1, "echo: write error: Bad file descriptor", stored "", failed call: -'
expect "a pipe whose reader has gone" run_reading gone-pipe "$work/fifo" "$work/none" \
    'exit 141, "", stored "", failed call: -'

cat >"$work/area/table" <<'TABLE'
# comment
condition | hello.status | hello.error | hello.stored | hello.call | echo.status | echo.error | echo.stored | echo.call
full | 1 | No space left on device |         | close | 1 | No space left on device | | close

room | 0 |                         | Hello\n | none  | 0 |                         | Hello\n | none
TABLE
verdict() {
    rows_failed=()
    check_row "$1" <<<"$2" >/dev/null 2>&1
    echo "${rows_failed[*]:-passed}"
}
full_hello='exit 1, "Failed to flush stdout: No space left on device", stored "", failed call: close'
full_echo='exit 1, "echo: write error: No space left on device", stored "", failed call: close'
expect "a row as its table wants it" verdict full $'hello\t'"$full_hello"$'\necho\t'"$full_echo" passed
expect "a reading that differs" verdict full $'hello\t'"${full_hello/close/write}"$'\necho\t'"$full_echo" full
expect "a reading missing" verdict full $'hello\t'"$full_hello" full
expect "a row not in the table" verdict other $'hello\t'"$full_hello" other
expect "the table's rows" table_names $'full\nroom'
expect "a reading of a run the table lacks" verdict full $'hello\t'"$full_hello"$'\necho\t'"$full_echo"$'\nother\t'"$full_echo" full
# A malformed line after the row fails it all the same, and the area's end.
cp "$work/area/table" "$work/area/table.whole"
echo "ragged | 1" >>"$work/area/table"
expect "a row as it wants, its table malformed below it" verdict full \
    $'hello\t'"$full_hello"$'\necho\t'"$full_echo" full
ragged_end() {
    rows_seen=([full]=1 [room]=1) rows_failed=() rows_skipped=()
    (rows_end >/dev/null 2>&1) && echo passed || echo failed
}
expect "every row seen, its table malformed" ragged_end failed
mv "$work/area/table.whole" "$work/area/table"

# Readings reported from a VM, a line each: ROW, WHO, READING, split by tabs.
reported() {
    rows_failed=()
    check_reported <<<"$1" >/dev/null 2>&1
    echo "${rows_failed[*]:-passed}"
}
room_hello='exit 0, "", stored "Hello\n", failed call: none'
room_echo=$room_hello
all=$'full\thello\t'"$full_hello"$'\nfull\techo\t'"$full_echo"
all+=$'\nroom\thello\t'"$room_hello"$'\nroom\techo\t'"$room_echo"$'\nend'
expect "every row reported as the table wants" reported "$all" passed
expect "a row that reported nothing" reported "${all%%$'\nroom'*}" room
expect "a row's failure, reported" reported "$all"$'\nroom\tfailed\tnot mounted' room
expect "a row the table lacks" reported "$all"$'\nextra\thello\t'"$room_hello" extra
expect "an empty field shifts nothing" reported "${all/$'room\thello'/$'room\t\thello'}" room

# Each row of a table, its cells by the header's names, with no input; a row whose cells the
# header does not name, the area's failure.
each_row() {
    echo "${cell[condition]}:${cell[hello.error]}:$(cat)"
}
expect "each row of a table, by name, with no input" table_each_row "$work/area/table" each_row \
    $'full:No space left on device:\nroom::' <<<leaked
printf 'a | b\n1 | 2 | 3\n' >"$work/ragged"
expect "a row longer than its header" table_each_row "$work/ragged" each_row \
    "area: $work/ragged:2: 3 cells, not the header's 2: 1 | 2 | 3"
# A malformed table fails its reader before any row runs, saying where; a row's failed command
# fails it at that row. Each case: the table's bytes as printf's format | what the reader says.
malformed() {
    # shellcheck disable=SC2059 # the case's bytes, as a format
    printf "$1" >"$work/malformed"
    table_each_row "$work/malformed" each_row && echo "(read)" || echo "(failed)"
}
failing_row() {
    each_row
    [[ ${cell[condition]} != full ]]
}
while IFS=';' read -r name bytes wanted; do
    printf -v wanted '%b' "${wanted//\$work/$work}"
    expect "a table with $name" malformed "$bytes" "$wanted"
done <<'CASES'
a well-formed row;condition | hello.error\nfull | x\n;full:x:\n(read)
a last line with no line feed, read;condition | hello.error\nfull | x\nroom | y;full:x:\nroom:y:\n(read)
only comments;# a comment\n\n;area: $work/malformed: no header\n(failed)
nothing in it;;area: $work/malformed: no header\n(failed)
a column named twice;condition | condition\nfull | x\n;area: $work/malformed:1: a header naming a column twice or not at all: condition | condition\n(failed)
a column with no name;condition || hello.error\nfull | 1 | x\n;area: $work/malformed:1: a header naming a column twice or not at all: condition || hello.error\n(failed)
a short row after a good one, before any row runs;condition | hello.error\nfull | x\nroom\n;area: $work/malformed:3: 1 cells, not the header's 2: room\n(failed)
a row with no name;condition | hello.error\n | x\n;area: $work/malformed:2: a row with no name:  | x\n(failed)
a NUL in a cell;condition | hello.error\nfull | x\0y\n;area: $work/malformed: a byte of control (NUL, CR, ...) other than a tab or a line feed\n(failed)
a carriage return;condition | hello.error\r\nfull | x\r\n;area: $work/malformed: a byte of control (NUL, CR, ...) other than a tab or a line feed\n(failed)
CASES
failing_rows() {
    table_each_row "$work/area/table" failing_row && echo "(read)" || echo "(failed)"
}
expect "a row whose command fails ends the reading there" failing_rows \
    $'full:No space left on device:\n'"area: $work/area/table: the row 'full | 1 | No space left on device |         | close | 1 | No space left on device | | close' failed"$'\n(failed)'
found() {
    local -A cell=()
    table_find "$work/area/table" "$@" && echo "${cell[hello.status]}|${cell[echo.stored]}" ||
        echo none
}
expect "a row found by a cell" found condition room '0|Hello\n'
expect "a row found by two cells" found condition full hello.call close '1|'
expect "no row with both" found condition room hello.call close none
expect "a column" table_column "$work/area/table" hello.call $'close\nnone'

# render.sh in a copy of the tree (never this tree's docs), each file there changed by the sed
# expression after it ($1 "FILE:EXPRESSION", " + " between): whether check and write pass,
# what write left in docs/, and a check after.
root=$(cd "$here/../.." && pwd)
rendered_after() {
    local tree=$work/tree changes=$1 change
    rm -rf "$tree" "$work/docs-before"
    mkdir -p "$tree/tests"
    cp -r "$root/.ci" "$root/docs" "$tree/"
    cp -r "$here" "$tree/tests/system"
    cp -r "$root/tests/shared" "$tree/tests/"
    cp "$root/tests/messages" "$tree/tests/"
    while [[ -n $changes ]]; do
        change=${changes%% + *}
        LC_ALL=C sed -i "${change#*:}" "$tree/${change%%:*}"
        [[ $changes == *" + "* ]] && changes=${changes#* + } || changes=
    done
    cp -r "$tree/docs" "$work/docs-before"
    bash "$tree/tests/system/render.sh" check >/dev/null 2>&1 && echo "check passes" ||
        echo "check fails"
    bash "$tree/tests/system/render.sh" write >/dev/null 2>&1 && echo "write passes" ||
        echo "write fails"
    if diff -r "$work/docs-before" "$tree/docs" >/dev/null; then
        echo "docs unchanged"
    elif diff -r "$root/docs" "$tree/docs" >/dev/null; then
        echo "docs rendered again"
    else
        echo "docs changed otherwise"
    fi
    bash "$tree/tests/system/render.sh" check >/dev/null 2>&1 && echo "check passes" ||
        echo "check fails"
}
while IFS=';' read -r name changes wanted; do
    printf -v wanted '%b' "$wanted"
    expect "render.sh: $name" rendered_after "$changes" "$wanted"
done <<'CASES'
a line naming no row (how=rnu);tests/system/every-runtime.table:0,/how=run /s//how=rnu /;check fails\nwrite fails\ndocs unchanged\ncheck fails
a ragged line in an area's table;tests/system/docker/table:$a x | y;check fails\nwrite fails\ndocs unchanged\ncheck fails
a NUL in a table;tests/system/alone.table:$s/$/\x00/;check fails\nwrite fails\ndocs unchanged\ncheck fails
a document's cell edited by hand;docs/testing.md:s/^| tmpfs, full |/| tmpfs, fuller |/;check fails\nwrite passes\ndocs rendered again\ncheck passes
a document to write, then a later one's table malformed;docs/container.md:s/^| a file | 0, /| a file | 1, / + tests/system/realfs/table:$a x | y;check fails\nwrite fails\ndocs unchanged\ncheck fails
nothing changed;docs/testing.md:$!b;check passes\nwrite passes\ndocs unchanged\ncheck passes
CASES

# The race line: taken out of the runtime's runs only, counted, and held to the table's ceiling.
cat >"$work/area/table" <<'TABLE'
# race: podman | 1 | time="[^"]*" level=error msg="container not running"
condition | hello.status | hello.error | hello.stored | hello.call | echo.status | echo.error | echo.stored | echo.call
full | 1 | No space left on device |         | close | 1 | No space left on device | | close
TABLE
table_race
race_run() {
    local dir=$work/race
    mkdir -p "$dir"
    # shellcheck disable=SC2016 # that shell's
    destination_run file "$1" "$dir" sh -c 'printf "%s\n" "$1" "$2" >&2' sh \
        'time="1" level=error msg="container not running"' kept
    printf '%s|%s' "$(paste -sd , "$dir/$1.err")" "$race_count"
}
expect "the race line, out of the runtime's run" race_run podman "kept|1"
expect "the race line, kept in another run" race_run alone \
    'time="1" level=error msg="container not running",kept|0'
race_end() {
    rows_seen=([full]=1) rows_failed=() rows_skipped=()
    (rows_end >/dev/null 2>&1) && echo passed || echo failed
}
race_count=1
expect "races within the ceiling" race_end passed
race_count=2
expect "races past the ceiling" race_end failed

# However an area ends, its end (area_begin's traps) stops the servers it started and keeps its
# status: a fixture that failed, a fixture's command that failed, an end of its own. The area
# is a shell of its own, as run.sh's, where no || of the caller's takes errexit and the ERR trap
# away.
cat >"$work/area.sh" <<'AREA'
set -euo pipefail
system_area=area system_dir=$1
. "$2/lib/all.sh"
area_begin
start_server server_pid "$system_dir/server.log" sleep 300
echo "$server_pid" >"$system_dir/server.pid"
# The server runs before the area ends, as a real fixture's answers first: a SIGTERM that
# reaches the forked shell before it execs the server is lost, and its stop would wait 10 s.
is_sleeping() { [[ $(cat "/proc/$server_pid/comm" 2>/dev/null) == sleep ]]; }
await_server "$server_pid" 10 is_sleeping
case $3 in
fixture) fixture_failed "a fake" "on purpose" ;;
command) false ;;
exit) exit 77 ;;
esac
echo "went on"
AREA
area_ended() {
    local status=0 pid log
    rm -f "$work/server.pid"
    bash "$work/area.sh" "$work" "$here" "$1" >"$work/area.log" 2>&1 || status=$?
    log=$(paste -sd ' ' "$work/area.log")
    pid=$(cat "$work/server.pid")
    if process_alive "$pid"; then
        kill "$pid"
        echo "status $status, its server left running${log:+; $log}"
    else
        echo "status $status${log:+; $log}"
    fi
}
while IFS='|' read -r way outcome; do
    expect "an area's end after $way" area_ended "$way" "$outcome"
done <<'CASES'
fixture|status 1; area: fixture a fake: FAILED: on purpose
command|status 1; area: the area stopped: 'false' failed with status 1, at area.sh:13
exit|status 77
CASES

# The line of each version of qemu, for the architectures whose qemu is known, or not yet read.
# shellcheck source=tests/system/fixtures/qemu.sh
. "$here/fixtures/qemu.sh"
qemu_majors=([aarch64]=7 [s390x]=10)
line_runs() {
    qemu_line_runs "$1" "$2" && echo runs || echo "does not run"
}
while IFS='|' read -r destination cpu outcome; do
    expect "$destination, for ${cpu/#-/the kernel}" line_runs "$destination" "$cpu" "$outcome"
done <<'CASES'
gone-pipe (native)|-|runs
gone-pipe (native)|aarch64|does not run
gone-pipe (qemu 7)|aarch64|runs
gone-pipe (qemu 7)|s390x|does not run
gone-pipe (qemu 10)|s390x|runs
gone-pipe (qemu 7)|-|does not run
gone-pipe (qemu 7)|riscv64|runs
gone-pipe (qemu 10)|riscv64|runs
file|-|runs
file|s390x|runs
CASES

# The line of each version of podman, for the version read, or none read yet.
# It reads skopeo's fixture beside it, from the suites' folder.
saved_system_dir=$system_dir system_dir=$here
# shellcheck source=tests/system/fixtures/podman.sh
. "$here/fixtures/podman.sh"
system_dir=$saved_system_dir
podman_runs() {
    podman_minor=$1
    podman_line_runs "$2" && echo runs || echo "does not run"
}
while IFS='|' read -r version versions outcome; do
    expect "a line for podman $versions, for ${version:-none read}" podman_runs "$version" \
        "$versions" "$outcome"
done <<'CASES'
5.4|4.3 5.4|runs
4.3|4.3 5.4|runs
5.8|4.3 5.4|does not run
5.8|5.8|runs
5.4|5.8|does not run
5|5.8|does not run
5.8|*|runs
|4.3 5.4|runs
CASES

# Is process $1 waiting in kernel function $2?
waits_in() {
    [[ $(cat "/proc/$1/wchan" 2>/dev/null) == "$2" ]]
}

# A run seen to hang: the process the command names waits in sigsuspend while the runner runs.
# The watched process is first seen waiting where its case says (at most 60 s, however busy
# the machine), so that the watch's own short wait decides nothing.
hang_seen() {
    local runner watched='' waits=''
    sleep 60 &
    runner=$!
    if [[ $1 != running ]]; then
        kill "$runner"
        wait "$runner" || true
    fi
    case $2 in
    "in sigsuspend") perl -MPOSIX -e 'sigsuspend(POSIX::SigSet->new)' & watched=$! waits=sigsuspend ;;
    asleep) sleep 60 & watched=$! waits=hrtimer_nanosleep ;;
    esac
    if [[ -n $watched ]] && ! await_server "$watched" 60 waits_in "$watched" "$waits"; then
        echo "fixture: FAILED: process $watched not in $waits after 60 s"
    elif qemu_hang_seen "$runner" echo "$watched"; then
        echo seen
    else
        echo "not seen"
    fi
    kill "$runner" $watched 2>/dev/null || true
    wait "$runner" $watched 2>/dev/null || true
}
qemu_hang_wait=1
while IFS='|' read -r runner watched outcome; do
    name="a process $watched"
    [[ $watched != none ]] || name="no process named"
    expect "$name, its runner $runner" hang_seen "$runner" "$watched" "$outcome"
done <<'CASES'
running|in sigsuspend|seen
running|asleep|not seen
running|none|not seen
ended|in sigsuspend|not seen
CASES

((failures == 0)) || exit 1
echo "lib: every case passed"
