# shellcheck shell=bash disable=SC2016 # the scripts in single quotes are for the chroots' shells
# Sourced by .ci/step.sh: the clean room. For each Debian release, the README's instructions and
# the package's autopkgtest, each in a fresh minimal chroot (mmdebstrap, variant minbase).
# shellcheck source=.ci/package.sh
. .ci/package.sh

# The first fenced code block after the README line that starts with $1.
readme_block() {
    awk -v intro="$1" 'index($0, intro) == 1 { found = 1; next }
        found && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }' README.md
}

# The README's prerequisites (and git), then its run and test commands, on a clone.
cleanroom_readme() {
    local suite=$1 tarball=$2 work=$3 root=$3/$1-readme prerequisites run test
    prerequisites=$(readme_prerequisites)
    run=$(readme_block "Build and run the program")
    test=$(readme_block "Build and run every test")
    if [[ -z $prerequisites || -z $run || -z $test ]]; then
        err "the README's prerequisites ('$prerequisites'), run command ('$run')" \
            "or test command ('$test') not found"
        return 1
    fi
    say "$suite: apt-get install $prerequisites; then: $run; then: $test"
    chroot_enter "$root" "$suite" "$tarball"
    git clone --quiet --bare . "$root/hello.git"
    # The line as a user types it, so with apt's default of installing recommended packages.
    # shellcheck disable=SC2086 # one word per package
    logged "$work/$suite-prerequisites.log" chroot_run "$root" sh -euc '
        apt-get update
        apt-get install -y "$@"
        apt-get install -y --no-install-recommends git
        git clone --quiet /hello.git /src' sh $prerequisites
    logged "$work/$suite-run.log" chroot_run "$root" sh -euc 'cd /src && eval "$1"' sh "$run"
    .ci/smoke.sh --last-line "$work/$suite-run.log"
    logged "$work/$suite-test.log" chroot_run "$root" sh -euc 'cd /src && eval "$1"' sh "$test"
    build_summary "$work/$suite-run.log"
    build_summary "$work/$suite-test.log"
    ctest_closed "$work/$suite-test.log"
    chroot_leave_all
}

# For each release, the README's lines; then the package as sbuild built it, tested with
# autopkgtest in a fresh chroot of that release.
step_cleanroom() {
    local suite work tarball deb dsc
    new_work work hello-cleanroom
    for suite in "${ci_releases[@]}"; do
        ci_tarball tarball "$suite" minbase
        cleanroom_readme "$suite" "$tarball" "$work"
        package_built "$suite" deb dsc
        package_chroot_test "$suite" "$deb" "$dsc" "$work"
    done
}
