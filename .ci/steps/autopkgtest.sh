# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the autopkgtest step.
# shellcheck source=.ci/steps/package.sh
. .ci/steps/package.sh

# For each release at once, the package as sbuild built it, tested with autopkgtest in a fresh
# chroot of that release.
step_autopkgtest() {
    local work
    new_work work hello-autopkgtest
    each_release autopkgtest_release "$work"
}
autopkgtest_release() {
    local deb dsc
    package_built "$1" deb dsc
    package_chroot_test "$1" "$deb" "$dsc" "$2"
}
