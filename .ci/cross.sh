# shellcheck shell=bash
# Sourced by .ci/run and the step files: the cross step, every test for Debian's other
# architectures, static and dynamic, under qemu; and the targets, read from their toolchains.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

cross_root=build-cross

# The cross targets, one line each, read from cmake/toolchains/ARCH.cmake: the Debian
# architecture, the GNU triple of its cross compiler (hello_triple), the CPU name of its
# emulator (hello_qemu_cpu; "-": this machine runs it itself) and where GoogleTest comes from
# ("source" where the file says "# CI: GoogleTest from source", else "package").
cross_targets() {
    local file
    for file in cmake/toolchains/*.cmake; do
        awk -F '[() ]+' -v arch="$(basename "$file" .cmake)" '
            $1 == "set" && $2 == "hello_triple" { triple = $3 }
            $1 == "set" && $2 == "hello_qemu_cpu" { cpu = $3 }
            /^# CI: GoogleTest from source/ { gtest = "source" }
            END { if (triple != "") print arch, triple, (cpu == "" ? "-" : cpu),
                (gtest == "" ? "package" : gtest) }' "$file"
    done
}

# The line of cross_targets for architecture $1.
cross_target() {
    local line
    line=$(cross_targets | awk -v arch="$1" '$1 == arch')
    if [[ -z $line ]]; then
        err "cmake/toolchains/$1.cmake names no hello_triple"
        return 1
    fi
    echo "$line"
}

cross_install() {
    local arch triple gtest wanted=(qemu-user-static binfmt-support googletest)
    while read -r arch triple _ gtest; do
        wanted+=("g++-$triple")
        if [[ $gtest == package ]]; then
            dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
            wanted+=("libgtest-dev:$arch")
        fi
    done < <(cross_targets)
    # The i386 tests run natively, on the system's own loader and libraries.
    install_missing "${wanted[@]}" libstdc++6:i386
}

# The tests start the built programs themselves, so the kernel must hand foreign programs to
# qemu, which finds a dynamic program's loader under /etc/qemu-binfmt/CPU.
cross_binfmt() {
    local binfmt=/proc/sys/fs/binfmt_misc triple cpu
    mountpoint -q "$binfmt" || mount -t binfmt_misc binfmt_misc "$binfmt"
    mkdir -p /etc/qemu-binfmt
    while read -r _ triple cpu _; do
        [[ $cpu == - ]] && continue
        grep -qx enabled "$binfmt/qemu-$cpu" 2>/dev/null || update-binfmts --enable "qemu-$cpu"
        [[ -e /etc/qemu-binfmt/$cpu ]] || ln -s "/usr/$triple" "/etc/qemu-binfmt/$cpu"
    done < <(cross_targets)
}

# GoogleTest built from Debian's source package with the cross compiler of architecture $1.
cross_googletest() {
    local arch=$1 dir=$cross_root/googletest-$1
    cmake -S /usr/src/googletest -B "$dir/build" --toolchain "$PWD/cmake/toolchains/$arch.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$PWD/$dir"
    cmake --build "$dir/build" --parallel 4
    cmake --install "$dir/build"
}

# Configures and builds architecture $1, static or dynamic ($2), in $3, with GoogleTest from
# $4 (package or source).
cross_build() {
    local arch=$1 linkage=$2 dir=$3 gtest=$4 options=()
    if [[ $linkage == static ]]; then
        options+=(-DHELLO_STATIC=ON)
    else
        options+=(-DHELLO_STATIC=OFF)
    fi
    if [[ $gtest == source ]]; then
        options+=(-DCMAKE_PREFIX_PATH="$PWD/$cross_root/googletest-$arch")
    fi
    cmake -S . -B "$dir" --toolchain "$PWD/cmake/toolchains/$arch.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "${options[@]}"
    cmake --build "$dir" --parallel 2
}

# Both builds of architecture $1, after GoogleTest where it comes from source ($2).
cross_build_arch() {
    local arch=$1 gtest=$2 linkage dir
    local -A pending=()
    if [[ $gtest == source ]]; then
        cross_googletest "$arch"
    fi
    for linkage in static dynamic; do
        dir=$cross_root/$arch-$linkage
        cross_build "$arch" "$linkage" "$dir" "$gtest" >"$dir.log" 2>&1 &
        pending[$dir.log]=$!
    done
    wait_pending
}

# Every architecture, static and dynamic: the program and the whole suite, run under qemu.
step_cross() {
    local targets arch gtest linkage dir start=$SECONDS
    targets=$(cross_targets)
    say "targets: $(cut -d' ' -f1 <<<"$targets" | tr '\n' ' ')"
    cross_install
    cross_binfmt
    say "tools ready after $((SECONDS - start)) s"
    local -A pending=()
    mkdir -p "$cross_root"
    while read -r arch _ _ gtest; do
        cross_build_arch "$arch" "$gtest" >"$cross_root/$arch.log" 2>&1 &
        pending[$cross_root/$arch.log]=$!
    done <<<"$targets"
    wait_pending
    say "built after $((SECONDS - start)) s"
    # The list on descriptor 3, so that no test reads it as its input.
    while read -r -u 3 arch _; do
        for linkage in static dynamic; do
            dir=$cross_root/$arch-$linkage
            echo "--- $arch $linkage"
            ctest --test-dir "$dir" --parallel 4 --output-on-failure --no-tests=error
            show_skip_reasons "$dir"
            check_program_run "$dir" "$dir/app/hello"
            echo "    $(file -b "$dir/app/hello" | sed 's/, BuildID\[[^]]*\]=[0-9a-f]*//')"
        done
    done 3<<<"$targets"
    say "built and tested in $((SECONDS - start)) s"
}
