# shellcheck shell=bash
# Sourced by .ci/image.sh: the rows. Each architecture's program alone and its image through
# podman, with standard output going to each destination below: where the runtime keeps the
# program's word and where it does not (docs/container.md).
# shellcheck source=.ci/image-podman.sh
. .ci/image-podman.sh

# One row a line: where standard output goes; podman's log driver ("default": the one podman
# takes when nothing names one, k8s-file); then what the program alone and the program in its
# container must do, each STATUS/ERROR, ERROR standing for the one line on standard error (-:
# none; image_message). A file must then hold exactly the line after status 0, else nothing.
image_rows=(
    "file       passthrough  0/-       0/-"
    "/dev/full  passthrough  1/ENOSPC  1/ENOSPC"
    "read-only  passthrough  1/EBADF   1/EBADF"
    "gone-pipe  passthrough  141/-     1/EPIPE"
    "null-ro    passthrough  1/EBADF   0/-"
    "/dev/full  default      1/ENOSPC  126/attach"
    "file       default      0/-       0/-"
)

# The rows' folder; the descriptor of a pipe whose reader has gone.
image_row=
image_pipe=

# Opens image_pipe, whose one reader, the other end of a descriptor opened both ways, is closed.
image_open_gone_pipe() {
    local rw
    [[ -p $image_row/fifo ]] || mkfifo "$image_row/fifo"
    # shellcheck disable=SC2094 # the fifo opened twice, read by no one
    exec {rw}<>"$image_row/fifo" {image_pipe}>"$image_row/fifo" {rw}<&-
}

# What podman logs when its attach finds the container gone; how many rows' runs logged it.
image_race='time="[^"]*" level=error msg="container not running"'
image_races=0

# The line on standard error that ERROR $1 stands for, from container $2.
image_message() {
    case $1 in
    ENOSPC) echo 'Failed to flush stdout: No space left on device' ;;
    EBADF) echo 'Failed to flush stdout: Bad file descriptor' ;;
    EPIPE) echo 'Failed to flush stdout: Broken pipe' ;;
    attach) echo "Error: attaching to container $2: write /dev/stdout: no space left on device" ;;
    esac
}

# Runs the command after $1 with standard output to destination $1 (a row's), standard error
# into $image_row/err and a file's bytes in $image_row/out; its status goes in row_status.
image_row_run() {
    local dest=$1 dir=$image_row
    shift
    : >"$dir/out"
    row_status=0
    case $dest in
    file) "$@" >"$dir/out" 2>"$dir/err" || row_status=$? ;;
    /dev/full) "$@" >/dev/full 2>"$dir/err" || row_status=$? ;;
    read-only) "$@" 1<"$dir/out" 2>"$dir/err" || row_status=$? ;;
    null-ro) "$@" 1</dev/null 2>"$dir/err" || row_status=$? ;;
    gone-pipe)
        image_open_gone_pipe
        "$@" 1>&"$image_pipe" 2>"$dir/err" || row_status=$?
        exec {image_pipe}>&-
        ;;
    esac
}

# Does the last run, of $1 (a name) to destination $2, match STATUS/ERROR $3 from container $4?
image_row_check() {
    local who=$1 dest=$2 status=${3%/*} error=${3#*/} message line=""
    message=$(image_message "$error" "$4")
    [[ $dest == file && $status == 0 ]] && line=Hello
    if ((row_status != status)) || ! cmp -s "$image_row/err" <(printf '%s' "${message:+$message$'\n'}") ||
        ! cmp -s "$image_row/out" <(printf '%s' "${line:+$line$'\n'}"); then
        err "$who, standard output $dest: exit $row_status (wanted $status); standard error:"
        cat "$image_row/err" >&2
        err "(wanted '$message'); the file holds (wanted '$line'):"
        od -c "$image_row/out" >&2
        return 1
    fi
}

# Every row for architecture $1, whose image is $2 (podman's name or id) of platform $3.
image_arch_rows() {
    local arch=$1 ref=$2 platform=$3 program row dest driver alone boxed cid run seen
    program=$PWD/$(image_program "$arch")
    for row in "${image_rows[@]}"; do
        read -r dest driver alone boxed <<<"$row"
        image_row_run "$dest" image_tool "$program"
        image_row_check "$arch, alone" "$dest" "$alone" "" || return 1
        if [[ $dest == gone-pipe && $(image_qemu_cpu "$arch") != - ]]; then
            seen=$(image_hang_row "$arch" "$ref" "$platform") || return 1
            printf '    %-8s %-10s %-12s alone %-10s podman %s\n' "$arch" "$dest" "$driver" \
                "$alone" "never ends: $seen"
            continue
        fi
        run=(run --rm --network=none --cidfile "$image_row/cid")
        [[ $arch == amd64 ]] || run+=(--platform "$platform")
        [[ $driver == default ]] || run+=(--log-driver="$driver")
        rm -f "$image_row/cid"
        image_row_run "$dest" image_podman "${run[@]}" "$ref"
        cid=$(cat "$image_row/cid" 2>/dev/null) || cid=
        # podman's attach may find the container gone and log so, at random: that line goes.
        if [[ $driver == default ]] && grep -qx "$image_race" "$image_row/err"; then
            image_races=$((image_races + 1))
            grep -vx "$image_race" "$image_row/err" >"$image_row/err.kept" || true
            mv "$image_row/err.kept" "$image_row/err"
        fi
        image_row_check "$arch, podman ${run[*]:3} $ref" "$dest" "$boxed" "$cid" || return 1
        printf '    %-8s %-10s %-12s alone %-10s podman %s\n' "$arch" "$dest" "$driver" "$alone" "$boxed"
    done
}

# The rows for every architecture that can run here, the others skipped with the reason.
image_run_rows() {
    local entry arch why ran=() skipped=()
    image_row=$image_dir/row
    mkdir -p "$image_row"
    say "podman's default log driver: $(image_podman info --format '{{.Host.LogDriver}}');" \
        "rows (destination, log driver, the program alone, the program through podman):"
    for entry in "${image_platforms[@]}"; do
        arch=${entry%%=*}
        if why=$(image_cannot_run "$arch"); then
            say "$arch: skipped: $why"
            skipped+=("$arch")
            continue
        fi
        if [[ $arch == amd64 ]]; then
            image_arch_rows amd64 "localhost/hello:$(dpkg-parsechangelog -SVersion)" ""
        else
            image_arch_rows "$arch" "${image_ids[$arch]}" "${entry#*=}"
        fi
        ran+=("$arch")
    done
    say "${#image_rows[@]} rows each for ${ran[*]}${skipped[*]:+; skipped: ${skipped[*]}};" \
        "podman's attach logged 'container not running' in $image_races of the runs"
}
