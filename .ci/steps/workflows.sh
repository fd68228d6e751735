# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the steps test, clang, sanitize and memcheck, each the workflow
# of the preset of its name, as users run the test command.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# The workflow of preset $1, shown as it goes; it must end with ctest's closing line.
workflow_checked() {
    local log=$ci_work/workflow-$1.log
    cmake --workflow --preset "$1" 2>&1 | tee "$log"
    ctest_closed "$log"
}

# The README's test command.
step_test() {
    workflow_checked default
}

step_clang() {
    workflow_checked clang
}

step_sanitize() {
    workflow_checked sanitize
}

step_memcheck() {
    workflow_checked memcheck
}
