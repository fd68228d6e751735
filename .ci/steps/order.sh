# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the order step. Each release's start-up order is recorded on this
# machine when it runs that release, else in a fresh minbase chroot of it.
# shellcheck source=.ci/machine/tarballs.sh
. .ci/machine/tarballs.sh

# What a recording needs in a chroot, and what the benchmark adds (HELLO_ORDER_BENCH=1).
order_packages=(cmake g++ lld valgrind make)
order_bench_packages=(libbenchmark-dev bc strace)

# Runs shell commands $2 in chroot $1 with a plain environment, or here when $1 is "".
order_run() {
    if [[ -z $1 ]]; then
        bash -euc "$2"
    else
        chroot_run "$1" bash -euc "$2"
    fi
}

# Records the start-up order in two fresh clones in different folders under $2 (inside
# chroot $1, or here when $1 is ""), and compares each with the committed order of the
# libraries that the configure step found. With HELLO_ORDER_UPDATE=1 a missing or stale order
# is written over instead. Then, with HELLO_ORDER_BENCH=1, runs the benchmark in the first.
order_check() {
    local root=$1 base=$2 suite=$3 tree libraries order first="" status=0
    make_fresh_clones "$root$base/src"
    for tree in "${clones[@]}"; do
        order_run "$root" "cd ${tree#"$root"} && cmake --preset default -DBUILD_TESTING=OFF >/dev/null &&
            cmake --build --preset default --target startup-order >/dev/null"
        libraries=$(sed -n 's/^HELLO_LAYOUT_LIBRARIES:INTERNAL=//p' "$tree/build/CMakeCache.txt")
        if [[ -z $libraries ]]; then
            err "$suite: the configure step found no glibc with GCC's C++ runtime"
            return 1
        fi
        order=app/startup-orders/$libraries.order
        if [[ -z $first ]]; then
            first=$tree/build/startup.order
        elif ! diff -u "$first" "$tree/build/startup.order" >&2; then
            err "$suite: two clones recorded different orders"
            return 1
        fi
        [[ ${HELLO_ORDER_UPDATE-} == 1 ]] && continue
        if [[ ! -e $order ]]; then
            err "$suite: no order is committed for $libraries ($order)"
            status=1
        elif ! diff -u "$order" "$first" >&2; then
            err "$suite: $order is stale (lines differing: $(diff "$order" "$first" | grep -c '^[<>]'))"
            status=1
        fi
        if ((status)); then
            err "record it again with \`HELLO_ORDER_UPDATE=1 bash .ci/run order\` and commit $order"
            return 1
        fi
    done
    if [[ ${HELLO_ORDER_UPDATE-} == 1 ]]; then
        if cmp -s "$first" "$order"; then
            say "$suite: $order is up to date"
        else
            cp "$first" "$order"
            say "$suite: wrote $order; commit it"
        fi
    else
        say "$suite: $order: $(grep -vc '^#' "$order") symbols, as recorded"
    fi
    if [[ ${HELLO_ORDER_BENCH-} == 1 ]]; then
        say "$suite: benchmark (load average $(cut -d' ' -f1-3 /proc/loadavg))"
        order_run "$root" "cd ${clones[0]#"$root"} && cmake --preset default -DBUILD_TESTING=OFF >/dev/null &&
            cmake --build --preset default --target bench 2>&1 | grep -v '^\\[\\|^Scanning\\|^Built target'"
    fi
}

# Each release's committed start-up order must be what fresh clones record on that release, in
# any folder.
step_order() {
    local suite root work start part packages tarball
    start=$SECONDS
    packages=("${order_packages[@]}")
    [[ ${HELLO_ORDER_BENCH-} == 1 ]] && packages+=("${order_bench_packages[@]}")
    make_work_folder work hello-order
    for suite in "${ci_releases[@]}"; do
        part=$SECONDS
        if [[ $suite == "$ci_release" ]]; then
            order_check "" "$work" "$suite"
        else
            command -v mmdebstrap >/dev/null || install_missing mmdebstrap
            root=$work/$suite
            get_tarball tarball "$suite" minbase "${packages[@]}"
            chroot_enter "$root" "$suite" "$tarball"
            say "$suite: chroot unpacked after $((SECONDS - part)) s"
            order_check "$root" "" "$suite"
            chroot_leave "$root"
        fi
        say "$suite: $((SECONDS - part)) s"
    done
    say "all releases in $((SECONDS - start)) s"
}
