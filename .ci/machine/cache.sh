# shellcheck shell=bash
# Sourced by .ci/machine/chroot.sh: the chroots' package caches.

# Downloaded packages, one folder per release and architecture, kept between runs: an empty
# cache only makes a run slower. No chroot works in a cache folder itself, since apt locks the
# folder it downloads into and a step may have two chroots at once: packages are copied (hard
# links where they can be) into a chroot as it is made or entered, and out as it is left.
ci_cache=/var/cache/hello-ci/apt
# The architecture of the chroots made; empty: this machine's.
chroot_arch=

# The cache folder of release $1 for architecture $chroot_arch.
chroot_cache() {
    echo "$ci_cache/$1${chroot_arch:+-$chroot_arch}"
}

# The packages in folder $1.
cache_list() {
    find "$1" -maxdepth 1 -name '*.deb' -printf '%f\n' | LC_ALL=C sort
}

# Copies the packages of folder $1 that folder $2 lacks into it, as hard links where it can.
# Under a lock, as steps side by side fill the same caches.
cache_copy() {
    run_locked apt-cache cache_copy_now "$@"
}
cache_copy_now() {
    local from=$1 to=$2 listed kept name names=()
    local -A is_kept=()
    mkdir -p "$to"
    listed=$(cache_list "$from") || return
    kept=$(cache_list "$to") || return
    # An empty list is no name: a folder that apt has cleaned has nothing to copy.
    while IFS= read -r name; do
        [[ -z $name ]] || is_kept[$name]=1
    done <<<"$kept"
    while IFS= read -r name; do
        [[ -z $name || -n ${is_kept[$name]-} ]] || names+=("$name")
    done <<<"$listed"
    ((${#names[@]})) || return 0
    (cd "$from" && { cp -l -t "$to" -- "${names[@]}" 2>/dev/null || cp -p -t "$to" -- "${names[@]}"; })
}

# A shell command that copies the packages of folder $1 into folder $2, as hard links where it
# can: for mmdebstrap's hooks.
copy_hook_command() {
    local find="find $1 -maxdepth 1 -name '*.deb' -exec"
    echo "$find cp -l -t $2 {} + 2>/dev/null || $find cp -p -t $2 {} +"
}
