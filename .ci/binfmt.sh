# shellcheck shell=bash
# Sourced by .ci/cross.sh: the kernel made to hand foreign programs to qemu (binfmt_misc).

# Registers qemu's format for CPU $2 with binfmt_misc at $1, where it is not enabled yet. Debian
# 13's qemu-user ships the formats as binfmt.d files for systemd-binfmt, which a container or a
# step's namespaces never start, so the file's line is written as it stands; Debian 12's goes
# through binfmt-support's database. The F flag has the kernel open qemu at once, so that it
# finds it from any root, a container's too.
cross_register() {
    local entry=$1/qemu-$2 format=/usr/lib/binfmt.d/qemu-$2.conf line
    grep -qx enabled "$entry" 2>/dev/null && return
    if [[ ! -e $format ]]; then
        update-binfmts --enable "qemu-$2"
    elif [[ -e $entry ]]; then
        echo 1 >"$entry"
    else
        line=$(grep -v '^[#;]' "$format" | grep -m1 .)
        [[ ${line##*:} == *F* ]] || line+=F
        printf '%s\n' "$line" >"$1/register"
    fi
}

# The tests start the built programs themselves, so the kernel must hand foreign programs to
# qemu, which finds a dynamic program's loader under /etc/qemu-binfmt/CPU.
cross_binfmt() {
    local binfmt=/proc/sys/fs/binfmt_misc triple cpu
    # By its files: with /proc mounted anew, the mount table still lists the old /proc's one.
    [[ -e $binfmt/status ]] || mount -t binfmt_misc binfmt_misc "$binfmt"
    mkdir -p /etc/qemu-binfmt
    while read -r _ triple cpu _; do
        [[ $cpu == - ]] && continue
        cross_register "$binfmt" "$cpu"
        [[ -e /etc/qemu-binfmt/$cpu ]] || ln -s "/usr/$triple" "/etc/qemu-binfmt/$cpu"
    done < <(cross_targets)
}
