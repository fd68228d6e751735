# shellcheck shell=bash
# Sourced by .ci/run: the piuparts step.
# shellcheck source=.ci/chroot.sh
. .ci/chroot.sh
# shellcheck source=.ci/package.sh
. .ci/package.sh

# Builds the binary package from a fresh clone in $1, without its tests (the package step runs
# them), and checks that it holds what the full build does.
piuparts_build() {
    local work=$1
    git clone --quiet . "$work/src"
    logged "$work/build.log" env -C "$work/src" DEB_BUILD_OPTIONS=nocheck \
        dpkg-buildpackage -us -uc -b -Pnocheck
    check_package "$work"
}

# Runs piuparts with the options after $3 on package $2, from base tarball $1, logged beside
# it as $3.log; then names the tests that passed.
piuparts_test() {
    local base=$1 deb=$2 name=$3 work archive security options
    shift 3
    work=$(dirname "$base")
    archive=$(chroot_archive Debian)
    security=$(chroot_archive Debian-Security)
    # The base's own sources, so that its dist-upgrade finds it current.
    options=(--basetgz="$base" --distribution="$ci_release" --mirror="$archive main"
             --extra-repo="deb $archive $ci_release-updates main")
    [[ -z $security ]] || options+=(--extra-repo="deb $security $ci_release-security main")
    logged "$work/$name.log" piuparts "${options[@]}" --scriptsdir=/etc/piuparts/scripts \
        --tmpdir="$work" "$@" "$deb"
    grep -o 'PASS: .*' "$work/$name.log" | sed 's/^/    /'
}

# The package as the archive's piuparts checks it, from a minbase Debian 12 base: installed,
# removed and purged with nothing left behind; then installed, removed and installed again.
# What a piuparts run leaves mounted in its folder is unmounted as the step ends.
step_piuparts() {
    local work base start part
    start=$SECONDS
    install_missing piuparts mmdebstrap
    new_work work hello-piuparts
    piuparts_build "$work"
    # Made once for both runs, gzipped since piuparts unpacks it with tar -z.
    part=$SECONDS
    base=$work/$ci_release.tgz
    make_chroot "$ci_release" "$base"
    say "$ci_release minbase tarball made in $((SECONDS - part)) s"
    piuparts_test "$base" "$work"/hello-strict_*.deb install-remove-purge
    piuparts_test "$base" "$work"/hello-strict_*.deb install-remove-install --install-remove-install
    say "passed in $((SECONDS - start)) s"
}
