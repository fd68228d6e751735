# Sourced by .ci/run.
step_reprotest() {
    echo "reprotest: not written yet" >&2
    return 1
}
