# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the installed step.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# The installed program, where `cmake --install` puts it: HELLO_PROGRAM moves every
# end-to-end test to it, whatever its group, and leaves the in-process ones as they are.
step_installed() {
    local prefix
    make_work_folder prefix hello-installed
    configure_own_build default
    cmake --build "$ci_work/build"
    cmake --install "$ci_work/build" --prefix "$prefix"
    HELLO_PROGRAM=$prefix/bin/hello "$ci_work/build/tests/hello_tests"
}
