# shellcheck shell=bash disable=SC2016 # the scripts in single quotes are for the chroots' shells
# Sourced by .ci/run: the clean room. For each Debian release, the README's instructions and
# the package, each in fresh minimal chroots (mmdebstrap, variant minbase) from the archive
# this machine uses.
# shellcheck source=.ci/chroot.sh
. .ci/chroot.sh
# shellcheck source=.ci/package.sh
. .ci/package.sh

# The first `apt-get install ...` code span of the README's Prerequisites paragraph, less the
# command: the packages it names.
readme_prerequisites() {
    awk '/^Prerequisites/ { found = 1 } found && /^$/ { exit } found { printf "%s ", $0 }' \
        README.md | grep -o '`apt-get install [^`]*`' | head -n 1 | tr -d '`' |
        sed 's/^apt-get install //'
}

# The first fenced code block after the README line that starts with $1.
readme_block() {
    awk -v intro="$1" 'index($0, intro) == 1 { found = 1; next }
        found && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }' README.md
}

# The README's prerequisites (and git), then its run and test commands, on a clone.
cleanroom_readme() {
    local suite=$1 tarball=$2 work=$3 root=$3/$1-readme prerequisites run test output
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
    output=$(tail -n 1 "$work/$suite-run.log")
    if [[ $output != Hello ]]; then
        err "$suite: the README's run command ended with '$output', not Hello"
        return 1
    fi
    logged "$work/$suite-test.log" chroot_run "$root" sh -euc 'cd /src && eval "$1"' sh "$test"
    build_summary "$work/$suite-run.log"
    build_summary "$work/$suite-test.log"
    chroot_leave_all
}

# Only the build-dependencies debian/control declares, the package built with
# dpkg-buildpackage, checked, installed and run, linted with the release's lintian; then
# autopkgtest in a third fresh chroot, which has to install what the tests declare.
cleanroom_package() {
    local suite=$1 tarball=$2 work=$3 root=$3/$1-package testbed=$3/$1-testbed
    chroot_enter "$root" "$suite" "$tarball"
    git clone --quiet . "$root/src"
    logged "$work/$suite-build-dep.log" chroot_run "$root" sh -euc '
        apt-get update
        cd /src && apt-get build-dep -y ./'
    logged "$work/$suite-build.log" chroot_run "$root" sh -euc \
        'cd /src && dpkg-buildpackage -us -uc -F'
    build_summary "$work/$suite-build.log"
    check_build_log "$work/$suite-build.log"
    check_package "$root" chroot_run "$root"
    logged "$work/$suite-install.log" chroot_run "$root" sh -euc '
        cd / && apt-get install -y ./hello-strict_*.deb
        [ "$(hello)" = Hello ]'
    say "$suite: the installed package's /usr/bin/hello printed Hello"
    logged "$work/$suite-lintian.log" chroot_run "$root" sh -euc '
        apt-get install -y --no-install-recommends lintian
        lintian --version
        lintian "$@" /hello-strict_*.changes' sh "${lintian_options[@]}"
    sed -n 's/^[EWIPX]: /    &/p' "$work/$suite-lintian.log"
    say "$suite: $(grep -m1 '^Lintian v' "$work/$suite-lintian.log") (source and binary): no error, no warning"
    cp "$root"/hello-strict_*.deb "$work/"
    git clone --quiet . "$work/$suite-source"
    chroot_enter "$testbed" "$suite" "$tarball"
    logged "$work/$suite-autopkgtest.log" autopkgtest -U "$work"/hello-strict_*.deb \
        "$work/$suite-source" -- chroot "$testbed"
    build_summary "$work/$suite-autopkgtest.log" '^end-to-end'
    rm -f "$work"/hello-strict_*.deb
    chroot_leave_all
}

step_cleanroom() {
    local suite work start part
    if ! command -v mmdebstrap >/dev/null; then
        err "mmdebstrap is not installed (bash .ci/run install)"
        return 1
    fi
    new_work work hello-cleanroom
    start=$SECONDS
    for suite in "${ci_releases[@]}"; do
        part=$SECONDS
        make_chroot "$suite" "$work/$suite.tar"
        say "$suite: minbase chroot made in $((SECONDS - part)) s"
        part=$SECONDS
        cleanroom_readme "$suite" "$work/$suite.tar" "$work"
        say "$suite: README's prerequisites, run and tests passed in $((SECONDS - part)) s"
        part=$SECONDS
        cleanroom_package "$suite" "$work/$suite.tar" "$work"
        say "$suite: package built, checked, installed and tested in $((SECONDS - part)) s"
        rm -f "$work/$suite.tar"
    done
    say "all releases passed in $((SECONDS - start)) s"
}
