# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the bench step.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# Its figures are not checked here; it must keep building.
step_bench() {
    configure_own_build default
    cmake --build "$ci_work/build" --target bench-programs
}
