# shellcheck shell=bash
# Sourced by tests/system/run.sh: the containerd rows (the table beside this file). The build's
# image, BUILD/hello.oci.tar, imported into a containerd of the area's own with every platform;
# then for each architecture that runs here, natively or under qemu, the program alone beside
# its image through ctr run --rm, whose output ctr copies itself or the shim writes to a log
# file (docs/container.md).
# shellcheck source=tests/system/fixtures/daemons.sh disable=SC2154 # system_dir is run.sh's
. "$system_dir/fixtures/daemons.sh"
# shellcheck source=tests/system/fixtures/qemu.sh
. "$system_dir/fixtures/qemu.sh"

# The number of containers started so far, which names the next; how many runs ctr ended
# killed by SIGPIPE.
containerd_runs=0
containerd_killed=0

# The rows to run: each line of the table for each architecture it runs for.
area_rows() {
    qemu_rows "$system_dir/containerd/table" output
}

# The process id of the task of container $1, while it runs.
containerd_task_pid() {
    ctr tasks ls | awk -v id="$1" '$1 == id && $3 == "RUNNING" { print $2; found = 1 }
        END { exit !found }'
}

# The run of ctr with destination $1 as the run ctr of the row whose folder is $2, with the
# arguments after $3, the container's id, where the table says it may never end: its status
# into run_status, its reading into run_reading (readings.sh's). ctr forwards to the
# container the SIGPIPE it took itself, and where the program has not ended by then, qemu 7
# waits in sigsuspend for ever, as it does under podman. So once that is seen while ctr runs,
# the status is "hangs", and the task is killed, which ends ctr.
containerd_hang_reading() {
    local destination=$1 dir=$2 id=$3 pid
    shift 3
    rm -f "$dir/ctr.status"
    (
        destination_run "$destination" ctr "$dir" "${ctr_command[@]}" "$@"
        echo "$run_status" >"$dir/ctr.status"
    ) &
    pid=$!
    if qemu_hang_seen "$pid" containerd_task_pid "$id"; then
        cp "$dir/ctr.err" "$dir/ctr.err.seen"
        ctr tasks kill --signal SIGKILL "$id"
        wait "$pid" || true
        say "$row_name: ctr: hangs after $qemu_hang_ms ms"
        run_status=hangs
        run_reading=$(reading hangs "$dir/ctr.err.seen" "$dir/ctr.out" "")
    else
        wait "$pid" || true
        run_status=$(cat "$dir/ctr.status")
        run_reading=$(reading "$run_status" "$dir/ctr.err" "$dir/ctr.out" "")
    fi
}

# The row in `cell` as architecture $1's row (qemu CPU $2), where it runs for it: program $3
# alone, then the image of platform $4 through ctr run --rm.
containerd_row() {
    local program=$3 platform=$4 id ctr_status run=(run --rm)
    row_name=$(qemu_row_name "$1" "$2" output)
    [[ -n $row_name ]] || return 0
    row_dir=$(row_folder "$row_name")
    mkdir -p "$row_dir"
    alone_check "$row_name" "${cell[destination]}" "$program"
    containerd_runs=$((containerd_runs + 1))
    id=hello-$containerd_runs
    run+=(--platform "$platform")
    [[ ${cell[output]} != log-uri ]] || run+=(--log-uri "file://{log}")
    if [[ " ${cell[ctr.status]} " == *" hangs "* ]]; then
        containerd_hang_reading "${cell[destination]}" "$row_dir" "$id" "${run[@]}" \
            "$containerd_image" "$id"
    else
        destination_reading "${cell[destination]}" ctr "$row_dir" "${ctr_command[@]}" \
            "${run[@]}" "$containerd_image" "$id"
    fi
    ctr_status=$run_status
    check_run "$row_name" ctr "$run_reading" "$(wanted_reading cell flush ctr "$run_reading")"
    if [[ -s $row_dir/ctr.stdout ]]; then
        fail_row "$row_name" "ctr wrote $(quoted "$row_dir/ctr.stdout") to its standard output"
    fi
    # Killed, ctr leaves its container and its task behind, which may not have ended yet.
    if [[ $ctr_status == 141 ]]; then
        containerd_killed=$((containerd_killed + 1))
        ctr tasks delete --force "$id" >/dev/null 2>&1 || true
        ctr containers delete "$id" >/dev/null 2>&1 || true
    fi
}

# Every row of architecture line $1 (ARCH CPU PLATFORM) of the image in layout tar $2, or its
# rows skipped, saying why; $3 is this machine's program.
containerd_arch_rows() {
    local arch cpu platform program
    read -r arch cpu platform <<<"$1"
    image_arch_program "$1" "$2" "$3" || return 0
    # What qemu makes of the program depends on its version: the table has lines for each.
    qemu_arch_version "$arch" "$cpu" "$program" "$system_dir/containerd/table" || return 0
    table_each_row "$system_dir/containerd/table" containerd_row "$arch" "$cpu" "$program" "$platform"
}

# Every row runs, or skips saying why; program $1, the build folder $2.
area_main() {
    local tar=$2/hello.oci.tar line left
    image_rows_can_run "$tar" "containerd, runc, jq" containerd ctr runc jq || return 0
    containerd_start "$PWD/containerd"
    say "the program: $1; the image: $tar; $(ctr --version)"
    containerd_import "$tar"
    for line in "${image_arches[@]}"; do
        containerd_arch_rows "$line" "$tar" "$1" </dev/null
    done
    say "ctr was killed by SIGPIPE in $containerd_killed of the runs"
    left=$(ctr containers ls --quiet)
    [[ -z $left ]] || fail_row "the containers" "ctr left $left"
    containerd_stop || fail_row "containerd" "its containers' cgroup is left"
}
