# shellcheck shell=bash
# Sourced by tests/system/run.sh: the gVisor rows (the table beside this file). The program
# alone, under runsc do, and the build's image, BUILD/hello.oci.tar, loaded into podman and run
# with runsc as its runtime, standard output going where Linux and gVisor may differ
# (docs/container.md). Only this machine's program: gVisor loads its programs itself, with no
# binfmt_misc, and a foreign one fails with ENOEXEC.
# shellcheck source=tests/system/fixtures/arches.sh disable=SC2154 # system_dir is run.sh's
. "$system_dir/fixtures/arches.sh"
# shellcheck source=tests/system/fixtures/podman.sh
. "$system_dir/fixtures/podman.sh"

# runsc's flags: ptrace, as kvm hangs here, and no network, which neither run needs. runsc
# takes a sandbox's network from a network namespace, and podman's --network=none gives it the
# machine's, which runsc refuses.
gvisor_flags=(--network=none --platform=ptrace)

# The row in `cell`: program $1 alone and under runsc do, and image $2 through podman where
# the row has a reading of podman's.
gvisor_row() {
    local program=$1 image=$2 row=${cell[destination]} command=("$1") runsc podman
    row_dir=$(row_folder "$row")
    mkdir -p "$row_dir"
    # sh waits for the program, so it does not exec it in its place.
    # shellcheck disable=SC2016 # sh's own
    [[ $row != *"(under sh)" ]] || command=(sh -c '"$0"; exit $?' "$program")
    runsc=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin runsc --root "$PWD/runsc" "${gvisor_flags[@]}"
        "do" "${command[@]}")
    podman=("${image_podman_command[@]}" --runtime "$(command -v runsc)"
        "${gvisor_flags[@]/#--/--runtime-flag=}" run --rm --network=none --log-driver=passthrough
        "$image")
    alone_check "$row" "$row" "${command[@]}"
    destination_reading "$row" runsc "$row_dir" env --default-signal=PIPE "${runsc[@]}"
    check_run "$row" runsc "$run_reading" "$(wanted_reading cell flush runsc "$run_reading")"
    [[ -n ${cell[podman.status]} ]] || return 0
    destination_reading "$row" podman "$row_dir" "${podman[@]}"
    check_run "$row" podman "$run_reading" "$(wanted_reading cell flush podman "$run_reading")"
}

# Every row runs, or skips saying why; program $1, the build folder $2.
area_main() {
    local tar=$2/hello.oci.tar image
    image_rows_can_run "$tar" "runsc, podman, runc, jq" runsc podman runc jq || return 0
    image_podman_setup "$PWD/podman"
    image=$(image_podman load -q -i "$tar")
    image=${image#Loaded image: }
    say "the program: $1; the image: $tar, loaded as $image; $(runsc --version | head -n 1)"
    table_each_row "$system_dir/gvisor/table" gvisor_row "$1" "$image"
    image_podman_end
}
