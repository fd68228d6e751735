# Sourced by .ci/run.
step_i386() {
    echo "i386: not written yet" >&2
    return 1
}
step_crossbuild() {
    echo "crossbuild: not written yet" >&2
    return 1
}
