# shellcheck shell=bash
# Sourced by the step files: work folders and what a step mounts, which the clean-up at the
# end of every step (ci_cleanup in .ci/chroot.sh) undoes; nothing is removed across a mount or
# from under a loop device.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# What the running step mounted, newest last, and the folders it made.
ci_mounts=()
ci_folders=()

# A new folder /var/tmp/$2.XXXXXX, named in variable $1 and removed when the step ends.
new_work() {
    local folder
    folder=$(mktemp -d "/var/tmp/$2.XXXXXX")
    ci_folders+=("$folder")
    printf -v "$1" %s "$folder"
}

# Runs mount with the arguments given, the last of which is the mount point, and records it.
ci_mount() {
    mount "$@" || return
    ci_mounts+=("${!#}")
}

# What is mounted at folder $1 or under it, deepest first.
mounts_under() {
    findmnt -rn -o TARGET | awk -v dir="$1" '{ gsub(/\\x20/, " ") }
        $0 == dir || index($0, dir "/") == 1' | LC_ALL=C sort -r
}

# The loop devices whose backing file is in folder $1.
loops_under() {
    losetup --raw -n -l -O NAME,BACK-FILE | awk -v dir="$1" '{ gsub(/\\x20/, " ") }
        { name = $1; sub(/^[^ ]+ /, "") } index($0, dir "/") == 1 { print name }'
}

# Is folder $1 a mount point? From the mount table, since a FUSE mount whose server has died
# cannot be looked at.
is_mounted() {
    mounts_under "$1" | grep -qxF -- "$1"
}

# Unmounts what is still mounted under folder $1 and detaches the loop devices over its files,
# then removes it; what cannot be unmounted or detached is left in place.
remove_folder() {
    local dir=$1 mounts loops
    mapfile -t mounts < <(mounts_under "$dir")
    ((${#mounts[@]} == 0)) || umount "${mounts[@]}" || true
    mapfile -t loops < <(loops_under "$dir")
    ((${#loops[@]} == 0)) || losetup -d "${loops[@]}" || true
    if [[ -n $(mounts_under "$dir")$(loops_under "$dir") ]]; then
        err "$dir is still mounted or backs a loop device; left in place:"
        mounts_under "$dir" >&2
        loops_under "$dir" >&2
        return 1
    fi
    rm -rf --one-file-system "$dir"
}

# Unmounts what the step mounted, newest first, and removes the folders it made.
undo_mounts_and_folders() {
    local i status=0
    for ((i = ${#ci_mounts[@]} - 1; i >= 0; i--)); do
        umount -R "${ci_mounts[i]}" || status=1
    done
    ci_mounts=()
    for ((i = ${#ci_folders[@]} - 1; i >= 0; i--)); do
        remove_folder "${ci_folders[i]}" || status=1
    done
    ci_folders=()
    return $status
}
