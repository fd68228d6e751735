# shellcheck shell=bash
# Sourced by the areas that run the build's image (tests/system/AREA/run.sh): its
# architectures, whether the area's rows can run here, and each architecture's program, which
# the kernel runs itself or hands to qemu.
# shellcheck source=tests/system/image/layout.sh disable=SC2154 # system_dir is run.sh's
. "$system_dir/image/layout.sh"

# The architectures of the image, a line each, and this machine's (image_read_arches).
image_arches=()
image_native=

# The architectures of the image as cmake/toolchains/facts.sh reads them, into image_arches, a
# line each: ARCH CPU PLATFORM, CPU being qemu's ("-" where the kernel runs the programs
# itself) and PLATFORM the image's (os/architecture[/variant]); and this machine's own, whose
# program the build makes, into image_native.
image_read_arches() {
    local facts
    facts=$("$system_dir/../../cmake/toolchains/facts.sh") || return
    mapfile -t image_arches < <(awk '{ print $1, $3, $5 }' <<<"$facts")
    image_native=$(awk '$4 == "native" { print $1 }' <<<"$facts")
    [[ -n $image_native ]] || { err "facts.sh names no architecture of this machine's"; return 1; }
}

# Why programs for qemu's CPU $1 cannot run here, alone and in their containers, if they
# cannot: the kernel must hand them to qemu, also inside a container, whose root holds no
# emulator: binfmt_misc's F flag.
image_cannot_run() {
    local dir=/proc/sys/fs/binfmt_misc file=/proc/sys/fs/binfmt_misc/qemu-$1
    # The area's /proc is its own, without the machine's binfmt_misc mount: the formats are the
    # kernel's, and a mount of its own shows them.
    [[ -e $dir/status ]] || mount -t binfmt_misc hello-image-binfmt "$dir" 2>/dev/null || true
    if ! grep -qx enabled "$file" 2>/dev/null; then
        echo "qemu-$1 is not registered with binfmt_misc (qemu-user-static, binfmt-support)"
    elif ! grep -q '^flags: .*F' "$file"; then
        echo "qemu-$1 is registered without the F flag: the kernel would look for it in the container"
    else
        return 1
    fi
}

# Whether an area's rows can run here, with layout tar $1 and the commands after $2, which
# Debian packages $2 give: true if so, and if not, every row (area_rows) is skipped saying
# why, or failed where the architectures cannot be read.
image_rows_can_run() {
    local tar=$1 packages=$2 tool missing=() reason="" rows
    shift 2
    if ! image_read_arches || ((${#image_arches[@]} == 0)); then
        fail_row "the architectures" "none read from cmake/toolchains"
        return 1
    fi
    for tool in "$@"; do
        command -v "$tool" >/dev/null || missing+=("${tool##*/}")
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
# program: $3 for this machine's, and its image layer's for the others'. False where qemu
# cannot run it here, the rows of that architecture (area_rows, "ARCH: ...") then skipped
# saying why, or where the layer has none, and that fails.
image_arch_program() {
    local arch cpu platform why row rows=()
    read -r arch cpu platform <<<"$1"
    if [[ $cpu != - ]] && why=$(image_cannot_run "$cpu"); then
        while IFS= read -r row; do
            [[ $row != "$arch: "* ]] || rows+=("$row")
        done < <(area_rows)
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
