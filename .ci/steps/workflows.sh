# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the steps test, clang, sanitize and memcheck, each the workflow
# of the preset of its name, as users run the test command.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# Runs the workflow of preset $1, shown as it goes; it must end with ctest's closing line.
run_checked_workflow() {
    local log=$ci_work/workflow-$1.log
    cmake --workflow --preset "$1" 2>&1 | tee "$log"
    has_ctest_passed_all "$log"
}

# The README's test command.
step_test() {
    run_checked_workflow default
}

step_clang() {
    run_checked_workflow clang
}

step_sanitize() {
    run_checked_workflow sanitize
}

step_memcheck() {
    run_checked_workflow memcheck
}
