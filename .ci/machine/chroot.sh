# shellcheck shell=bash
# Sourced by the step files: fresh minimal Debian chroots from the archive this machine uses,
# commands run in them, and their package caches.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh
# shellcheck source=.ci/machine/cache.sh
. .ci/machine/cache.sh

# The Debian releases that the package builds, the clean room and the start-up orders cover;
# the package installed here and the archive's own checks of it are this machine's release's,
# one of them.
# shellcheck disable=SC2034 # for the step files
ci_releases=(bookworm trixie sid)
# Those whose packages the release's apt repository carries: the stable ones. Unstable changes
# under an installed package from day to day, so the repository leaves it out.
# shellcheck disable=SC2034 # for the step files
apt_releases=(bookworm trixie)

# Runs the command after it for each release of ci_releases at once, with the release as its
# first argument, each one's output in a log of its own; then shows each log whole, in order.
# It fails if one of them failed, once all have ended.
run_each_release() {
    local suite status failed=0
    local -A builders=()
    for suite in "${ci_releases[@]}"; do
        "$1" "$suite" "${@:2}" >"$ci_work/$suite-$1.out" 2>&1 &
        builders[$suite]=$!
    done
    for suite in "${ci_releases[@]}"; do
        echo "--- $suite:"
        status=0
        wait "${builders[$suite]}" || status=$?
        cat "$ci_work/$suite-$1.out"
        ((status == 0)) || { err "$suite: failed (status $status): $*"; failed=$status; }
    done
    return "$failed"
}

# The base URI of this machine's apt source whose Release file has label $1 (Debian,
# Debian-Security), so that the chroots come from the archive the machine uses.
# Under apt's lock: a step's install may be changing the lists or the architectures.
chroot_archive() {
    local targets
    targets=$(run_locked apt apt_targets) || return
    awk -v label="$1" '$1 == label { print $2; exit }' <<<"$targets"
}
apt_targets() {
    # shellcheck disable=SC2016 # apt's own placeholders
    apt-get indextargets --format '$(LABEL) $(SITE)' 'Created-By: Packages'
}

# The suites beside its own that each release has in the archive, by codename: unstable has
# neither updates nor security suite; a release not listed has both.
declare -A release_pockets=([sid]="" [unstable]="")

# Is release $1 one that this machine's archive serves from a snapshot, whose Release is past
# its Valid-Until a week on? apt refuses such a Release unless told not to check that date.
is_snapshot_release() {
    [[ $1 == sid || $1 == unstable ]]
}

# Names in array $1 the apt sources of release $2 from the archives this machine uses, a line
# each. For unstable alone, which this archive serves from a snapshot, apt does not check the
# Valid-Until of that source alone; a stable release's Release, and its security suite's, stay
# checked.
release_sources() {
    local -n source_lines=$1
    local suite=$2 archive security options="" pocket
    archive=$(chroot_archive Debian)
    security=$(chroot_archive Debian-Security)
    if [[ -z $archive ]]; then
        err "this machine's apt sources name no Debian archive"
        return 1
    fi
    ! is_snapshot_release "$suite" || options="[check-valid-until=no] "
    source_lines=("deb $options$archive $suite main")
    for pocket in ${release_pockets[$suite]-updates security}; do
        case $pocket in
        updates) source_lines+=("deb $archive $suite-updates main") ;;
        security) [[ -z $security ]] || source_lines+=("deb $security $suite-security main") ;;
        esac
    done
}

# Runs the command after $1 with /proc, /sys, this machine's /dev (for /dev/full, the
# pseudo-terminals and /dev/fuse; with chroot_fuse set, that device node over its /dev/fuse)
# and a fresh /tmp mounted in chroot $1, in a mount namespace of its own: the mounts go when
# the command ends. The step's TMPDIR is not there in the chroot. Where chroot_wrap is set,
# that command runs it all (nsenter into a network namespace, say).
chroot_fuse=
chroot_wrap=()
run_with_chroot_mounts() {
    # shellcheck disable=SC2016 # for that shell
    "${chroot_wrap[@]}" unshare --mount --propagation private sh -euc 'root=$1 fuse=$2
        shift 2
        mount -t proc proc "$root/proc"
        mount -t sysfs sysfs "$root/sys"
        mount --rbind /dev "$root/dev"
        [ -z "$fuse" ] || mount --bind "$fuse" "$root/dev/fuse"
        mount -t tmpfs tmpfs "$root/tmp"
        exec env -u TMPDIR "$@"' sh "$1" "$chroot_fuse" "${@:2}"
}

# Runs a command in chroot $1, mounted so, with a plain environment.
chroot_run() {
    run_with_chroot_mounts "$1" chroot "$1" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${@:2}"
}

# A chroot of Debian release $1 in folder $2 (or tarball, if $2 ends in .tar or .tgz) with the
# packages after $2 installed; variant $chroot_variant (mmdebstrap's), minbase unless set.
make_chroot() {
    local suite=$1 root=$2 mirrors include cache
    shift 2
    cache=$(chroot_cache "$suite")
    release_sources mirrors "$suite" || return
    include=$(IFS=,; echo "$*")
    mkdir -p "$cache" "$root.debs"
    # In root mode the hooks see the chroot as a folder here ($1): the cached packages go in and
    # the downloaded ones come out as hard links, or copies across filesystems.
    # shellcheck disable=SC2016 # for mmdebstrap's shell
    if ! mmdebstrap --mode=root --variant="${chroot_variant:-minbase}" --skip=essential/unlink \
        ${include:+--include="$include"} ${chroot_arch:+--architectures="$chroot_arch"} \
        --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
        --setup-hook="$(copy_hook_command "$cache" '"$1/var/cache/apt/archives"')" \
        --customize-hook="$(copy_hook_command '"$1/var/cache/apt/archives"' "$root.debs")" \
        "$suite" "$root" "${mirrors[@]}" >"$root.log" 2>&1; then
        tail -n 40 "$root.log" >&2
        keep_log "$root.log"
        err "could not make a $suite chroot from: ${mirrors[*]}"
        return 1
    fi
    cache_copy "$root.debs" "$cache" || err "could not keep the packages of $root in $cache"
    rm -rf "$root.debs"
}

# The chroots the running step made with chroot_enter and has not left, and their releases.
declare -A ci_roots=()

# Makes chroot $1 of release $2, unpacked from tarball $3 if given, with the release's cached
# packages copied in.
chroot_enter() {
    mkdir -p "$1"
    ci_roots[$1]=$2
    [[ -z ${3-} ]] || tar -C "$1" -xf "$3"
    cache_copy "$(chroot_cache "$2")" "$1/var/cache/apt/archives"
}

# Removes the chroots named, keeping the packages they downloaded.
chroot_leave() {
    local root cache
    for root in "$@"; do
        cache=$(chroot_cache "${ci_roots[$root]}")
        cache_copy "$root/var/cache/apt/archives" "$cache" ||
            err "could not keep the packages of $root in $cache"
        rm -rf --one-file-system "$root"
        unset 'ci_roots[$root]'
    done
}

chroot_leave_all() {
    chroot_leave "${!ci_roots[@]}"
}
