# shellcheck shell=bash
# Sourced by the areas that run the build's image through a runtime other than podman
# (tests/system/AREA/run.sh): whether they can run here, and each architecture's program.
# shellcheck source=tests/system/image/qemu.sh disable=SC2154 # system_dir is run.sh's
. "$system_dir/image/qemu.sh"

# Whether an area's rows, for each architecture of image_arches, can run with layout tar $1 and
# the commands after $2, which Debian packages $2 give: true if so, and if not, every row is
# skipped saying why (area_rows), or failed where the architectures cannot be read.
image_rows_can_run() {
    local tar=$1 packages=$2 tool missing=() reason="" rows
    shift 2
    if ! image_read_arches || ((${#image_arches[@]} == 0)); then
        fail_row "the architectures" "none read from cmake/toolchains"
        return 1
    fi
    for tool in "$@"; do
        command -v "$tool" >/dev/null || missing+=("$tool")
    done
    if [[ ! -e $tar ]]; then
        reason="no $tar (cmake --build --preset default --target image builds it)"
    elif ((${#missing[@]})); then
        reason="no ${missing[*]} (Debian packages $packages)"
    fi
    [[ -n $reason ]] || return 0
    mapfile -t rows < <(area_rows)
    skip_rows "$reason" "${rows[@]}"
    return 1
}

# The program of architecture line $1 (ARCH CPU PLATFORM) of layout tar $2, into variable
# program: $3 for this machine's, and its image layer's for the others'. False where qemu cannot
# run it here, the rows of that architecture (area_rows, ARCH: ...) then skipped saying why, or
# where the layer has none, and that fails.
image_arch_program() {
    local arch cpu platform why rows=()
    read -r arch cpu platform <<<"$1"
    if [[ $cpu != - ]] && why=$(image_cannot_run "$cpu"); then
        mapfile -t rows < <(area_rows | grep "^$arch: ")
        skip_rows "$why" "${rows[@]}"
        return 1
    fi
    program=$3
    [[ $arch != "$image_native" ]] || return 0
    program=$PWD/programs/$arch/hello
    image_layer_program "$2" "$platform" "$program" && return
    fail_row "$arch" "its program is not in $2"
    return 1
}
