# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the autopkgtest step.
# shellcheck source=.ci/steps/package.sh
. .ci/steps/package.sh

# For each release at once, the package as sbuild built it, tested with autopkgtest in a fresh
# chroot of that release.
step_autopkgtest() {
    local work
    make_work_folder work hello-autopkgtest
    run_each_release run_autopkgtest_release "$work"
}
run_autopkgtest_release() {
    local deb dsc
    get_built_package "$1" deb dsc
    package_chroot_test "$1" "$deb" "$dsc" "$2"
}
