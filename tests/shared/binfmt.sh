# shellcheck shell=bash
# Sourced by the CI's files and the system tests' alike: the kernel's binfmt_misc, where qemu's
# formats are registered.

binfmt_dir=/proc/sys/fs/binfmt_misc

# Mounts binfmt_misc on binfmt_dir: with $1 "missing", where its files are not there (a /proc
# mounted anew shows none: the mount table still lists the old /proc's one); with "anew", over
# it: in a user namespace of its own, the kernel (6.7 on) then gives one of that namespace's
# alone.
binfmt_mount() {
    [[ $1 == anew || ! -e $binfmt_dir/status ]] || return 0
    mount -t binfmt_misc binfmt_misc "$binfmt_dir"
}
