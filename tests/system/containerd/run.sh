# shellcheck shell=bash
# Sourced by tests/system/run.sh: the containerd rows (the table beside this file). The build's
# image, BUILD/hello.oci.tar, imported into a containerd of the area's own with every platform;
# then for each architecture that runs here, natively or under qemu, the program alone beside
# its image through ctr run --rm, whose output ctr copies itself or the shim writes to a log
# file (docs/container.md).
# shellcheck source=tests/system/fixtures/daemons.sh disable=SC2154 # system_dir is run.sh's
. "$system_dir/fixtures/daemons.sh"

# The number of containers started so far, which names the next; how many runs ctr ended
# killed by SIGPIPE.
containerd_runs=0
containerd_killed=0

# The row in `cell`, named for architecture $1.
containerd_line_name() {
    echo "$1: ${cell[destination]}, ${cell[output]}"
}

# The rows to run: each line of the table for each architecture.
area_rows() {
    local line arch
    for line in "${image_arches[@]}"; do
        read -r arch _ <<<"$line"
        table_each_row "$system_dir/containerd/table" containerd_line_name "$arch"
    done
}

# The row in `cell` as architecture $1's row: program $2 alone, then the image of platform $3
# through ctr run --rm.
containerd_row() {
    local row_name program=$2 platform=$3 got id run=(run --rm)
    row_name=$(containerd_line_name "$1")
    row_dir=$(row_folder "$row_name")
    mkdir -p "$row_dir"
    alone_check "$row_name" "${cell[destination]}" "$program"
    containerd_runs=$((containerd_runs + 1))
    id=hello-$containerd_runs
    run+=(--platform "$platform")
    [[ ${cell[output]} != log-uri ]] || run+=(--log-uri "file://{log}")
    destination_reading "${cell[destination]}" ctr "${ctr_command[@]}" "${run[@]}" "$containerd_image" "$id"
    check_run "$row_name" ctr "$got" "$(wanted flush ctr)"
    if [[ -s $row_dir/ctr.stdout ]]; then
        fail_row "$row_name" "ctr wrote $(quoted "$row_dir/ctr.stdout") to its standard output"
    fi
    # Killed, ctr leaves its container and the stopped task behind.
    if ((run_status == 141)); then
        containerd_killed=$((containerd_killed + 1))
        ctr tasks delete "$id" >/dev/null 2>&1 || true
        ctr containers delete "$id" >/dev/null 2>&1 || true
    fi
}

# Every row of architecture line $1 (ARCH CPU PLATFORM) of the image in layout tar $2, or its
# rows skipped, saying why; $3 is this machine's program.
containerd_arch_rows() {
    local arch platform program
    read -r arch _ platform <<<"$1"
    image_arch_program "$1" "$2" "$3" || return 0
    table_each_row "$system_dir/containerd/table" containerd_row "$arch" "$program" "$platform"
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
