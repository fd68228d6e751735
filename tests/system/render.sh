#!/usr/bin/env bash
# The documents' tables, rendered from the tables the system tests check, so that a document
# says what the areas measured. In a document under docs/, a rendered table stands between a
# line "<!-- table: NAME -->" and a line "<!-- end table -->".
#   render.sh check    fails where a document's table is not its rendering, printing the
#                      rendering to paste in (the lint test Docs.tables)
#   render.sh write    puts each rendering in its place, once every table has been read and
#                      rendered without fault: a malformed line changes no document
#   render.sh NAME     prints table NAME rendered
# A table line that is malformed, or names no row, fails every mode.
set -euo pipefail
# A rendering runs in a command substitution: a failure there must stop it as anywhere.
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)
root=${here%/tests/system}
export LC_ALL=C
system_area=render system_dir=$here
# shellcheck source=tests/system/lib/all.sh
. "$here/lib/all.sh"

# How a table names each condition of standard output, as a document says it; a note in
# parentheses after it stays.
declare -A destinations=(
    [file]="a file" [/dev/full]="\`/dev/full\`" [read-only]="a regular file opened read-only"
    [null-ro]="\`/dev/null\` opened read-only" [gone-pipe]="a pipe whose reader has gone"
    [full-fs]="a file on a full filesystem")

# Destination $1 as a document says it.
destination_text() {
    local name=${1%% (*} note=
    [[ $1 == "$name" ]] || note=" ${1#"$name" }"
    printf '%s%s\n' "${destinations[$name]-"\`$name\`"}" "$note"
}

# The reading of run $1 in the row in `cell`, as a cell says it: the status ("hangs": never
# ends), in bold where the line is lost but the run ends 0 while the program alone, whose
# status is $2, fails; the error its message names in italics, another program's whole line
# in backquotes (a container's id as ID); the bytes stored in backquotes, "the container's id",
# or "nothing" where neither is; the call that failed ("at close") where it was traced. "—"
# where the row has no such run.
reading_text() {
    local status=${cell[$1.status]} error=${cell[$1.error]} stored=${cell[$1.stored]}
    local call=${cell[$1.call]--} text
    [[ -n $status ]] || { echo "—"; return; }
    if [[ $status == hangs ]]; then
        text="never ends"
    elif [[ " ${status// or / } " == *" 0 "* && -z $stored$error && ${2:-0} != 0 ]]; then
        text="**0**${status#0}"
        [[ $status == 0* ]] || text="${status/0/**0**}"
    else
        text=$status
    fi
    text=${text// or hangs/ or never ends}
    if [[ $error == =* ]]; then
        error=${error#=}
        text+=", \`${error//\{cid\}/ID}\`"
    elif [[ -n $error ]]; then
        text+=", *$error*"
    fi
    case $stored in
    "") [[ -n $error || $status == hangs ]] || text+=", nothing" ;;
    '{cid}\n') text+=", the container's id" ;;
    *) text+=", \`$stored\`" ;;
    esac
    [[ $call == - || $call == none ]] || text+=", at $call"
    echo "$text"
}

# The program alone's status for destination $1.
alone_status() {
    local -A cell=()
    table_find "$alone_table" destination "${1%% (*}" && echo "${cell[alone.status]}"
}

# The program alone's reading for destination $1, as a cell says it.
alone_text() {
    local -A cell=()
    table_find "$alone_table" destination "${1%% (*}" || { echo "(none)"; return; }
    reading_text alone
}

# The row in `cell` as a line of a rendered table, a cell for each form given: dest:COLUMN (a
# destination), text:COLUMN (a cell as it is),
# code:COLUMN (in backquotes), alone:COLUMN (the program alone's reading for that
# destination), run:RUN (RUN's reading, bold against the alone run of destination column
# $render_destination).
render_row() {
    local form line="|" alone=1 text last=
    [[ -z ${render_destination-} ]] || alone=$(alone_status "${cell[$render_destination]}")
    for form in "$@"; do
        case $form in
        dest:*) line+=" $(destination_text "${cell[${form#*:}]}") |" ;;
        text:*) line+=" ${cell[${form#*:}]} |" ;;
        code:*) line+=" \`${cell[${form#*:}]}\` |" ;;
        alone:* | run:*)
            if [[ $form == alone:* ]]; then
                text=$(alone_text "${cell[${form#*:}]}")
            else
                text=$(reading_text "${form#*:}" "$alone")
            fi
            # A reading as the one before it in the row is said so.
            if [[ $text == "$last" && $text != "—" ]]; then
                line+=" the same |"
            else
                line+=" $text |"
            fi
            last=$text
            ;;
        esac
    done
    echo "$line"
}

# Table file $1 rendered: $2 the header line's cells, "|"-separated; the forms after it say
# each column (render_row).
render_table() {
    local table=$1 header=$2 rule
    shift 2
    echo "| ${header//|/ | } |"
    rule=${header//[^|]/}
    echo "|---${rule//|/|---}|"
    table_each_row "$table" render_row "$@"
}

# The table of every runtime: a row a condition of standard output, a column a runtime, each
# cell the readings that every-runtime.table names, "label: reading" where it names more than
# one, and "—" where it names none.
render_every_runtime() {
    local runtimes=(alone podman docker containerd gvisor swarm) row runtime line text lines
    local -A cells=()
    local -a rows=()
    # Read whole first: in a process substitution, a line naming no row would go unseen.
    collect_lines lines table_each_row "$here/every-runtime.table" every_runtime_cell
    echo "| standard output | the program alone | podman | Docker | containerd | gVisor | Swarm |"
    echo "|---|---|---|---|---|---|---|"
    for line in "${lines[@]}"; do
        IFS=$'\t' read -r row runtime text <<<"$line"
        [[ -n ${cells[$row]+set} ]] || rows+=("$row")
        cells[$row]=1
        cells[$row$'\t'$runtime]+=${cells[$row$'\t'$runtime]:+; }$text
    done
    for row in "${rows[@]}"; do
        line="| $row |"
        for runtime in "${runtimes[@]}"; do
            line+=" ${cells[$row$'\t'$runtime]:-—} |"
        done
        echo "$line"
    done
}

# The line of every-runtime.table in `cell`: its row, runtime, and the reading it names as a
# cell says it, labelled where it has a label; a reading in bold as that row's reading of the
# program alone (its first line) says. The reading is that of run RUN in the row of TABLE
# whose columns hold what WHERE says (COLUMN=VALUE, " & " between). A line whose reading no
# table has fails.
declare -A every_alone=()
every_runtime_cell() {
    local table=$here/${cell[table]} run=${cell[run]} label=${cell[label]} text
    local where=${cell[where]} row=${cell[row]} runtime=${cell[runtime]} pair pairs=()
    local -A cell=()
    while [[ -n $where ]]; do
        pair=${where%% & *}
        pairs+=("${pair%%=*}" "${pair#*=}")
        [[ $where == *" & "* ]] && where=${where#* & } || where=
    done
    table_find "$table" "${pairs[@]}" ||
        { err "every-runtime.table: ${table#"$here"/} has no row where ${pairs[*]}"; return 1; }
    if [[ -n ${cell[$run.status]+set} ]]; then
        [[ $runtime != alone ]] || every_alone[$row]=${cell[$run.status]}
        text=$(reading_text "$run" "${every_alone[$row]-0}")
    else
        text="\`${cell[$run]}\`"
    fi
    printf '%s\t%s\t%s\n' "$row" "$runtime" "${label:+$label: }$text"
}

# The steps' latest times, by step name (and "total"): their two cells, as a table's cells,
# which render_steps reads and step_line shows.
declare -A step_times_shown=()

# The CI's steps, what each runs (.ci/steps.table) and its latest times (.ci/times.table).
render_steps() {
    local line step both lines
    step_times_shown=()
    collect_lines lines table_each_row "$root/.ci/times.table" step_times
    for line in "${lines[@]}"; do
        IFS=$'\t' read -r step both <<<"$line"
        step_times_shown[$step]=$both
    done
    echo "| step | after | cores | limit | what it runs | 2 cores | 15 cores |"
    echo "|---|---|---|---|---|---|---|"
    table_each_row "$root/.ci/steps.table" step_line
    echo "| the whole run | | | | | ${step_times_shown[total]:-— | —} |"
}

step_times() {
    printf '%s\t%s | %s\n' "${cell[step]}" "${cell[2 cores]}" "${cell[15 cores]}"
}

step_line() {
    local needs=${cell[NEEDS]}
    [[ $needs != - ]] || needs=
    echo "| \`${cell[NAME]}\` | ${needs:+\`${needs// /\`, \`}\`} | ${cell[CORES]} | ${cell[LIMIT]} s |" \
        "${cell[TEXT]} | ${step_times_shown[${cell[NAME]}]:-— | —} |"
}

# How each table of a document is rendered: its name | the table, from tests/system | the
# column whose destination's alone run a reading is bold against (-: none) | the rendering's
# header cells, ";" between | its cells, as render_row's forms.
renderings=$(cat <<'RENDERINGS'
name       | table            | bold        | header                                                                          | cells
alone      | alone.table      | -           | standard output; the program alone                                              | dest:destination run:alone
realfs     | realfs/table     | -           | condition; the program; `/bin/echo Hello`                                       | text:condition run:hello run:echo
kernelfs   | kernelfs/table   | -           | condition; the program; `/bin/echo Hello`                                       | text:condition run:hello run:echo
image      | image/table      | destination | standard output; podman's log driver; the program alone; through podman         | dest:destination text:driver alone:destination run:podman
docker     | docker/table     | destination | standard output; how; log driver; the log's storage; the program alone; `docker`; the container: `docker wait`, `docker logs` | dest:destination code:how text:driver text:storage alone:destination run:docker run:container
containerd | containerd/table | destination | standard output; how it leaves the container; the program alone; through ctr    | dest:destination text:output alone:destination run:ctr
gvisor     | gvisor/table     | destination | standard output; the program alone; `runsc do`; podman with runsc               | dest:destination alone:destination run:runsc run:podman
swarm      | swarm/table      | -           | job; mode; node 3's log storage; tasks; `docker service logs`                   | text:name code:mode text:storage code:tasks code:logs
RENDERINGS
)

# Table $1 rendered.
render() {
    local -A cell=()
    local header render_destination='' forms
    case $1 in
    every-runtime)
        render_every_runtime
        return
        ;;
    steps)
        render_steps
        return
        ;;
    esac
    table_find <(echo "$renderings") name "$1" || { err "no table $1"; return 1; }
    header=${cell[header]//; /|} forms=${cell[cells]}
    [[ ${cell[bold]} == - ]] || render_destination=${cell[bold]}
    # shellcheck disable=SC2086 # the forms, one a word
    render_table "$here/${cell[table]}" "$header" $forms
}

# Each document's rendered tables checked ($1 check) or put in place ($1 write). Every
# document is rendered into a file of folder $2 first; only once all are rendered does write
# put the changed ones in place.
documents() {
    local doc line name rendered differ=0 out number=0 current=()
    local -a docs=()
    for doc in "$root"/docs/*.md; do
        grep -q '^<!-- table: ' "$doc" || continue
        number=$((number + 1)) out=$2/$number
        docs+=("$doc")
        name=
        : >"$out"
        while IFS= read -r line || [[ -n $line ]]; do
            if [[ $line =~ ^'<!-- table: '([a-z-]+)' -->'$ ]]; then
                name=${BASH_REMATCH[1]} current=()
                rendered=$(render "$name")
                printf '%s\n%s\n' "$line" "$rendered" >>"$out"
            elif [[ -n $name && $line == '<!-- end table -->' ]]; then
                if [[ $(printf '%s\n' "${current[@]}") != "$rendered" ]]; then
                    differ=1
                    [[ $1 == write ]] || printf '%s: the table %s differs; rendered:\n%s\n\n' \
                        "${doc#"$root"/}" "$name" "$rendered"
                fi
                echo "$line" >>"$out"
                name=
            elif [[ -n $name ]]; then
                current+=("$line")
            else
                printf '%s\n' "$line" >>"$out"
            fi
        done <"$doc"
        [[ -z $name ]] || { err "${doc#"$root"/}: the table $name has no end line"; return 1; }
    done
    if [[ $1 == write ]]; then
        number=0
        for doc in "${docs[@]}"; do
            number=$((number + 1))
            cmp -s "$2/$number" "$doc" && continue
            # Written over, not moved: the document keeps its mode.
            cat "$2/$number" >"$doc"
            say "${doc#"$root"/}: rewritten"
        done
        return
    fi
    ((differ == 0)) || { err "a document's table differs: bash tests/system/render.sh write"; return 1; }
    say "every document's table is its rendering"
}

case ${1-} in
check | write)
    renderings_dir=$(mktemp -d)
    trap 'rm -rf "$renderings_dir"' EXIT
    documents "$1" "$renderings_dir"
    ;;
"") err "usage: render.sh check | write | NAME" && exit 2 ;;
*) render "$1" ;;
esac
