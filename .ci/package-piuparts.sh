# Sourced by .ci/run.
# shellcheck shell=bash

# The release whose base system piuparts installs the package into.
piuparts_suite=bookworm

# Runs cleanroom_logged, its lines said as this step's.
piuparts_logged() {
    cleanroom_logged "$@" | sed 's/^cleanroom: /piuparts: /'
}

# Builds the binary package from a fresh clone in $1, without its tests (the package step runs
# them), and checks that it holds what the full build does.
piuparts_build() {
    local work=$1
    git clone --quiet . "$work/src"
    piuparts_logged "$work/build.log" env -C "$work/src" DEB_BUILD_OPTIONS=nocheck \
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
    options=(--basetgz="$base" --distribution="$piuparts_suite" --mirror="$archive main"
             --extra-repo="deb $archive $piuparts_suite-updates main")
    [[ -z $security ]] || options+=(--extra-repo="deb $security $piuparts_suite-security main")
    piuparts_logged "$work/$name.log" piuparts "${options[@]}" --scriptsdir=/etc/piuparts/scripts \
        --tmpdir="$work" "$@" "$deb"
    grep -o 'PASS: .*' "$work/$name.log" | sed 's/^/    /'
}

# Unmounts what a piuparts run may have left mounted under $1, deepest first, then removes it;
# what is still mounted is left in place rather than removed across a mount.
piuparts_leave() {
    local work=$1 mounts
    mapfile -t mounts < <(findmnt -rno TARGET | awk -v under="$work/" 'index($0, under) == 1' | sort -r)
    if ((${#mounts[@]})) && ! umount "${mounts[@]}"; then
        echo "piuparts: $work is still mounted; left in place"
        return 1
    fi
    rm -rf --one-file-system "$work"
}

# The package as the archive's piuparts checks it, from a minbase Debian 12 base: installed,
# removed and purged with nothing left behind; then installed, removed and installed again.
step_piuparts() (
    local work base start part
    start=$SECONDS
    install_missing piuparts mmdebstrap
    work=$(mktemp -d /var/tmp/hello-piuparts.XXXXXX)
    trap 'piuparts_leave "$work"' EXIT
    piuparts_build "$work"
    # Made once for both runs, gzipped since piuparts unpacks it with tar -z.
    part=$SECONDS
    base=$work/$piuparts_suite.tgz
    make_chroot "$piuparts_suite" "$base"
    echo "piuparts: $piuparts_suite minbase tarball made in $((SECONDS - part)) s"
    piuparts_test "$base" "$work"/hello-strict_*.deb install-remove-purge
    piuparts_test "$base" "$work"/hello-strict_*.deb install-remove-install --install-remove-install
    echo "piuparts: passed in $((SECONDS - start)) s"
)
