# shellcheck shell=bash
# Sourced by .ci/run and the step files: fresh minimal Debian chroots from the archive this
# machine uses, what is mounted in them, their package caches, and the clean-up that ends
# every step, whichever way it ends.
# shellcheck source=.ci/mounts.sh
. .ci/mounts.sh
# shellcheck source=.ci/servers.sh
. .ci/servers.sh
# shellcheck source=.ci/cache.sh
. .ci/cache.sh

# The Debian releases that the clean room and the start-up orders cover; the archive's own
# checks of the package run on the first.
ci_releases=(bookworm trixie)
# shellcheck disable=SC2034 # for the step files
ci_release=${ci_releases[0]}
# The chroots the running step entered, newest last, and their caches.
ci_roots=()
declare -A ci_root_cache=()

# The base URI of this machine's apt source whose Release file has label $1 (Debian,
# Debian-Security), so that the chroots come from the archive the machine uses.
chroot_archive() {
    # shellcheck disable=SC2016 # apt's own placeholders
    apt-get indextargets --format '$(LABEL) $(SITE)' 'Created-By: Packages' |
        awk -v label="$1" '$1 == label { print $2; exit }'
}

# Runs a command in chroot $1 with a plain environment.
chroot_run() {
    local root=$1
    shift
    chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# A chroot of Debian release $1 in folder $2 (or tarball, if $2 ends in .tar or .tgz) with the
# packages after $2 installed; variant $chroot_variant (mmdebstrap's), minbase unless set.
make_chroot() {
    local suite=$1 root=$2 archive security mirrors include cache
    shift 2
    cache=$(chroot_cache "$suite")
    archive=$(chroot_archive Debian)
    security=$(chroot_archive Debian-Security)
    if [[ -z $archive ]]; then
        err "this machine's apt sources name no Debian archive"
        return 1
    fi
    mirrors=("deb $archive $suite main" "deb $archive $suite-updates main")
    [[ -z $security ]] || mirrors+=("deb $security $suite-security main")
    include=$(IFS=,; echo "$*")
    mkdir -p "$cache" "$root.debs"
    # In root mode the hooks see the chroot as a folder here ($1): the cached packages go in and
    # the downloaded ones come out as hard links, or copies across filesystems.
    # shellcheck disable=SC2016 # for mmdebstrap's shell
    if ! mmdebstrap --mode=root --variant="${chroot_variant:-minbase}" --skip=essential/unlink \
        ${include:+--include="$include"} ${chroot_arch:+--architectures="$chroot_arch"} \
        --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
        --setup-hook="$(hook_copy "$cache" '"$1/var/cache/apt/archives"')" \
        --customize-hook="$(hook_copy '"$1/var/cache/apt/archives"' "$root.debs")" \
        "$suite" "$root" "${mirrors[@]}" >"$root.log" 2>&1; then
        tail -n 40 "$root.log" >&2
        keep_log "$root.log"
        err "could not make a $suite chroot from $archive"
        return 1
    fi
    cache_copy "$root.debs" "$cache" || err "could not keep the packages of $root in $cache"
    rm -rf "$root.debs"
}

# Enters chroot $1 of release $2, unpacked first from tarball $3 if given: mounts /proc,
# /sys, the host's /dev (with /dev/pts, /dev/full and /dev/fuse) and a fresh /tmp, and
# copies the release's cached packages in.
chroot_enter() {
    local root=$1 suite=$2 tarball=${3-}
    mkdir -p "$root"
    ci_roots+=("$root")
    ci_root_cache[$root]=$(chroot_cache "$suite")
    [[ -z $tarball ]] || tar -C "$root" -xf "$tarball"
    ci_mount -t proc proc "$root/proc"
    ci_mount -t sysfs sysfs "$root/sys"
    ci_mount --rbind /dev "$root/dev"
    # Unmounting the copy must never unmount the host's /dev/pts with it.
    mount --make-rslave "$root/dev"
    ci_mount -t tmpfs tmpfs "$root/tmp"
    cache_copy "${ci_root_cache[$root]}" "$root/var/cache/apt/archives"
}

# Leaves the chroots named: keeps the packages they downloaded, unmounts what was mounted in
# them and removes them.
chroot_leave() {
    local root i status=0
    for root in "$@"; do
        if [[ -d $root/var/cache/apt/archives ]]; then
            cache_copy "$root/var/cache/apt/archives" "${ci_root_cache[$root]}" ||
                err "could not keep the packages of $root in ${ci_root_cache[$root]}"
        fi
        for ((i = ${#ci_mounts[@]} - 1; i >= 0; i--)); do
            if [[ ${ci_mounts[i]} == "$root"/* ]]; then
                umount -R "${ci_mounts[i]}" || status=1
                unset 'ci_mounts[i]'
            fi
        done
        ci_mounts=("${ci_mounts[@]}")
        remove_folder "$root" || status=1
        for i in "${!ci_roots[@]}"; do
            [[ ${ci_roots[i]} != "$root" ]] || unset 'ci_roots[i]'
        done
        ci_roots=("${ci_roots[@]}")
        unset 'ci_root_cache[$root]'
    done
    return $status
}

# Leaves every chroot that was entered, newest first.
chroot_leave_all() {
    local roots=() i
    for ((i = ${#ci_roots[@]} - 1; i >= 0; i--)); do
        roots+=("${ci_roots[i]}")
    done
    chroot_leave "${roots[@]}"
}

# The end of every step that ended with status $1 (.ci/run's exit trap): stops the servers,
# leaves every chroot, unmounts what is still mounted, removes the work folders. It runs once,
# and a signal must not cut it short. A step that left a server running or a mount in place
# fails.
ci_cleaning=0
ci_cleanup() {
    local status=$1 clean=0
    ((!ci_cleaning)) || return 0
    ci_cleaning=1
    trap '' TERM INT HUP
    stop_servers || clean=1
    chroot_leave_all || clean=1
    undo_mounts_and_folders || clean=1
    if ((status)); then
        echo "=== $ci_step failed (status $status)" >&2
    elif ((clean)); then
        echo "=== $ci_step left a server or a mount in place" >&2
        exit 1
    fi
}

# A signal to a step (.ci/run's trap), $1 the status it ends with. Trapped rather than left at
# its default, which would end the shell in the middle of a clean-up that a failed command had
# begun: a signal that comes while the clean-up runs leaves it to finish.
ci_signal() {
    ((!ci_cleaning)) || return 0
    ci_cleanup "$1"
    exit "$1"
}
