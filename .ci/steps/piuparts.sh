# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the piuparts step.
# shellcheck source=.ci/steps/package.sh
. .ci/steps/package.sh

# Runs piuparts with the options after $4 on package $3, from base tarball $1, in folder $2
# with its log there as $4.log; then names the tests that passed.
piuparts_test() {
    local base=$1 work=$2 deb=$3 name=$4 archive sources line options
    shift 4
    archive=$(chroot_archive Debian)
    release_sources sources "$ci_release" || return
    # The base's own sources, so that its dist-upgrade finds it current; piuparts writes the
    # mirror's line itself, so a snapshot's Valid-Until goes unchecked by its own option.
    options=(--basetgz="$base" --distribution="$ci_release" --mirror="$archive main")
    for line in "${sources[@]:1}"; do
        options+=(--extra-repo="$line")
    done
    ! is_snapshot_release "$ci_release" || options+=(--no-check-valid-until)
    run_logged "$work/$name.log" piuparts "${options[@]}" --scriptsdir=/etc/piuparts/scripts \
        --tmpdir="$work" "$@" "$deb"
    grep -o 'PASS: .*' "$work/$name.log" | sed 's/^/    /'
}

# The package of this machine's release that the package step built, as the archive's piuparts
# checks it from a minbase base (gzipped: piuparts unpacks it with tar -z): installed, removed and
# purged with nothing left behind; then installed, removed and installed again.
step_piuparts() {
    local work base deb dsc
    install_missing piuparts mmdebstrap
    get_built_package "$ci_release" deb dsc
    get_tarball base "$ci_release" minbase
    make_work_folder work hello-piuparts
    piuparts_test "$base" "$work" "$deb" install-remove-purge
    piuparts_test "$base" "$work" "$deb" install-remove-install --install-remove-install
}
