# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the reproducible step.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# Two clones in different folders must build byte-identical programs.
step_reproducible() {
    local work tree
    make_work_folder work hello-reproducible
    make_fresh_clones "$work"
    for tree in "${clones[@]}"; do
        (cd "$tree" && cmake --preset default -DBUILD_TESTING=OFF >/dev/null &&
            cmake --build --preset default --target hello >/dev/null)
    done
    if ! cmp "${clones[0]}/build/app/hello" "${clones[1]}/build/app/hello" >&2; then
        err "the programs built in ${clones[0]} and ${clones[1]} differ"
        return 1
    fi
    say "$(sha256sum <"${clones[0]}/build/app/hello")"
}
