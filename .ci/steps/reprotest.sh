# shellcheck shell=bash disable=SC2016 # the scripts in single quotes are for the chroots' shells
# Sourced by .ci/engine/step.sh: the reprotest step.
# shellcheck source=.ci/machine/tarballs.sh
. .ci/machine/tarballs.sh

# Reprotest builds the source package twice in a fresh chroot, the second time with every
# variation it knows (another user, umask, locale, time zone, clock, build path, file order,
# kernel, host name...), and compares the .debs bit for bit. The tests run in both builds, so
# they must also pass in any such environment.
reprotest_packages=(reprotest disorderfs faketime locales-all sudo diffoscope-minimal dpkg-dev
                    fakeroot)
# The second build's user, made in the chroot.
reprotest_user=builduser
# The second build's clock. Left to itself, reprotest fakes one only every other run.
reprotest_faketime=+373days+7hours+13minutes

# In chroot $1: the second build's user, the package's build-dependencies, and the source
# package made from the clone in /src, in /. Reprotest runs sudo -h localhost, which sudo
# refuses unless localhost resolves to the name of this host; fusermount reads the mount
# table from /etc/mtab.
reprotest_prepare() {
    # shellcheck disable=SC2016 # for the chroot's shell
    chroot_run "$1" sh -euc '
        echo "127.0.0.1 localhost $(uname -n)" >/etc/hosts
        ln -sf ../proc/self/mounts /etc/mtab
        useradd --create-home "$1"
        apt-get update
        cd /src && apt-get build-dep -y ./
        cd / && dpkg-source --build src' sh "$reprotest_user"
}

# The reprotest command for the source package in chroot $1: both builds, every variation,
# the artifacts and any diffoscope report kept in /out. The first build runs on one CPU, the
# second on more. With sudo the host-name variation needs no user namespace, which a chroot
# cannot make.
reprotest_command() {
    printf '%s ' reprotest --verbosity=2 --min-cpus=1 --vary=+all \
        "--vary=user_group.available+=$reprotest_user:$reprotest_user" \
        --vary=domain_host.use_sudo=1 "--vary=time.faketimes+=$reprotest_faketime" \
        --store-dir=/out "/$(cd "$1" && echo hello-strict_*.dsc)" -- null
}

# What reprotest varied in the second build, and what it warned of (a variation it dropped),
# from its log $1.
reprotest_variations() {
    awk '/^WARNING:|^only 1 CPU/ { print; next }
        /^INFO:reprotest:build "experiment/ { second = 1 }
        second && /^INFO:reprotest(:build "|\.build:.* variation)/ { print }
        second && !user && match($0, /sudo -h localhost -E -u [^ ]+ -g [^ ]+/) {
            print "USER_GROUP variation: " substr($0, RSTART, RLENGTH); user = 1 }' "$1" |
        sed 's/^INFO:reprotest[.a-z]*://; s/^/    /'
}

# Reports the outcome of reprotest, which ended with status $2, from its store folder $1:
# the hashes of the .debs both builds made alike, or what differs.
report_reprotest() {
    local store=$1 status=$2
    if ((status == 1)); then
        err "the two builds differ:"
        sha256sum "$store"/control/source-root/*.deb "$store"/experiment-1/source-root/*.deb >&2
        head -n 300 "$store"/experiment-1.diffoscope.out >&2
        return 1
    fi
    if ((status != 0)); then
        err "failed with status $status before comparing the builds"
        return 1
    fi
    if ! compgen -G "$store/control/source-root/hello-strict_*.deb" >/dev/null; then
        err "the builds made no hello-strict .deb"
        return 1
    fi
    say ".debs bit-identical:"
    sed 's|\./||; s/^/    /' "$store/SHA256SUMS"
}

step_reprotest() {
    local work root start part log tarball status=0
    make_work_folder work hello-reprotest
    root=$work/$ci_release
    start=$SECONDS
    get_tarball tarball "$ci_release" minbase "${reprotest_packages[@]}"
    chroot_enter "$root" "$ci_release" "$tarball"
    say "$ci_release chroot unpacked after $((SECONDS - start)) s"
    # A /dev/fuse that any user may open, as on a Debian system, without changing this
    # machine's own: the second build's user mounts the build tree with disorderfs, and libfuse
    # falls back to the setuid fusermount only once it could open the device.
    mknod -m 666 "$work/fuse" c 10 229
    chroot_fuse=$work/fuse
    git clone --quiet . "$root/src"
    run_logged "$work/build-dep.log" reprotest_prepare "$root"
    part=$SECONDS
    log=$work/reprotest.log
    say "$(reprotest_command "$root")"
    # shellcheck disable=SC2046 # the command's words, none with a space
    chroot_run "$root" $(reprotest_command "$root") >"$log" 2>&1 || status=$?
    say "both builds and the comparison in $((SECONDS - part)) s"
    reprotest_variations "$log"
    if ((status > 1)); then
        tail -n 150 "$log" >&2
        keep_log "$log"
    else
        # Each build's own lines, the second's after the first's.
        grep -E 'tests passed|\[  SKIPPED \]' "$log" | sed 's/^/    /' || true
    fi
    report_reprotest "$root/out" "$status"
    chroot_leave_all
    say "passed in $((SECONDS - start)) s"
}
