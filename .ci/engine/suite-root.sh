# shellcheck shell=bash
# Sourced by .ci/run for `--release SUITE`: the CI of this tree's last commit run as on a new
# machine of another Debian release. The root is made once by mmdebstrap (variant important,
# with git) from the Debian archive this machine's apt uses, kept in release_roots and reused;
# the commit is cloned into it as /src, and the root made that of a mount namespace of its own
# (pivot_root, not chroot: sbuild and podman make user namespaces, which a chrooted process
# may not) over this machine's /dev, /proc and /sys, as a container's root is. The kernel, and
# what it keeps machine-wide (binfmt_misc, cgroups, loop devices), stay this machine's.
# shellcheck source=.ci/machine/chroot.sh
. .ci/machine/chroot.sh

release_roots=/var/tmp/hello-ci-roots

# Makes the root of release $1 where it is missing, or anew where $2 is "new"; its path
# goes in release_root. One run at a time makes or uses a root, and holds its lock
# (descriptor release_lock) while it runs. What a killed mmdebstrap left goes first, as it
# makes no root in a folder that is not empty.
make_release_root() {
    local suite=$1 sources
    release_root=$release_roots/$suite
    mkdir -p "$release_roots"
    take_lock "$release_root.lock" release_lock 0 || { err "another run uses $release_root"; return 1; }
    if [[ -e $release_root.new ]]; then
        say "$suite: removing $release_root.new, which a stopped making of the root left"
        rm -rf --one-file-system "$release_root.new"
    fi
    if [[ ${2-} == new && -e $release_root ]]; then
        say "$suite: removing the kept root $release_root, to make it anew"
        rm -rf --one-file-system "$release_root"
    fi
    [[ ! -x $release_root/usr/bin/git ]] || return 0
    release_sources sources "$suite" || return
    install_missing mmdebstrap || return
    rm -rf --one-file-system "$release_root"
    mmdebstrap --variant=important --include=git,ca-certificates,procps "$suite" \
        "$release_root.new" "${sources[@]}" || return
    mv "$release_root.new" "$release_root"
}

# Runs .ci/run with the arguments after $1 in the root of release $1, with CI as the caller
# has it and nothing else of the caller's environment; its status is the run's. With --new
# first after $1, the kept root is removed and made anew, as a new machine's.
release_run() {
    local suite=$1 fresh=
    shift
    if [[ ${1-} == --new ]]; then
        fresh=new
        shift
    fi
    make_release_root "$suite" "$fresh" || return
    cp /etc/resolv.conf "$release_root/etc/resolv.conf"
    rm -rf --one-file-system "$release_root/src"
    git clone -q . "$release_root/src"
    say "$suite: $(. "$release_root/etc/os-release" && echo "$PRETTY_NAME"), in $release_root," \
        "commit $(git rev-parse --short HEAD)"
    # shellcheck disable=SC2016 # for that shell
    unshare --mount --propagation private bash -euc '
        root=$1
        shift
        mount --bind "$root" "$root"
        mount -t proc proc "$root/proc"
        mount --rbind /sys "$root/sys"
        mount --rbind /dev "$root/dev"
        mount -t tmpfs tmpfs "$root/tmp"
        mount -t tmpfs tmpfs "$root/run"
        cd "$root"
        mkdir -p .old-root
        pivot_root . .old-root
        umount -l /.old-root
        rmdir /.old-root
        cd /src
        exec env -i HOME=/root LANG=C.UTF-8 TERM=dumb ${CI:+CI="$CI"} \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            bash .ci/run "$@" </dev/null' sh "$release_root" "$@"
}
