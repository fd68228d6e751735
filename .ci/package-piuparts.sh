# Sourced by .ci/run.
step_piuparts() {
    echo "piuparts: not written yet" >&2
    return 1
}
