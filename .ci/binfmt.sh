# shellcheck shell=bash
# Sourced by .ci/cross.sh: the kernel made to hand foreign programs to qemu (binfmt_misc).

# The interpreter that this machine's release registers for qemu's CPU $1. Debian 13's
# qemu-user ships the formats as binfmt.d files for systemd-binfmt, which a container or a
# step's namespaces never start; Debian 12's goes through binfmt-support's database.
# The registration line of Debian 13's binfmt.d file $1: its first that is no comment.
cross_format_line() {
    grep -v '^[#;]' "$1" | grep -m1 .
}

cross_interpreter() {
    local format=/usr/lib/binfmt.d/qemu-$1.conf line
    if [[ -e $format ]]; then
        line=$(cross_format_line "$format")
        line=${line%:*}
        echo "${line##*:}"
    else
        awk '$1 == "interpreter" { print $2 }' "/usr/share/binfmts/qemu-$1"
    fi
}

# Registers this release's qemu format for CPU $2 with binfmt_misc at $1. The F flag has the
# kernel open qemu at once, so that it finds it from any root, a container's too; and so an
# entry that another root registered holds that root's qemu, at the same path as this one's
# (both releases name /usr/libexec/qemu-binfmt/CPU-binfmt-P). Since the path cannot tell them
# apart, the entry is registered anew.
cross_register() {
    local entry=$1/qemu-$2 format=/usr/lib/binfmt.d/qemu-$2.conf line
    [[ ! -e $entry ]] || echo -1 >"$entry"
    if [[ ! -e $format ]]; then
        update-binfmts --enable "qemu-$2"
    else
        line=$(cross_format_line "$format")
        [[ ${line##*:} == *F* ]] || line+=F
        printf '%s\n' "$line" >"$1/register"
    fi
    grep -qx enabled "$entry" || { err "qemu-$2: binfmt_misc did not take the format"; return 1; }
}

# The tests start the built programs themselves, so the kernel must hand foreign programs to
# qemu, which looks for a dynamic program's loader under the prefix it was built with (Debian
# 12's /etc/qemu-binfmt/CPU, 13's /usr/gnemul/qemu-CPU; qemu -h says which): linked there to
# the cross compiler's root. Says which qemu runs each CPU's programs.
cross_binfmt() {
    local binfmt=/proc/sys/fs/binfmt_misc triple cpu interpreter qemu prefix
    # By its files: with /proc mounted anew, the mount table still lists the old /proc's one.
    [[ -e $binfmt/status ]] || mount -t binfmt_misc binfmt_misc "$binfmt"
    while read -r triple cpu; do
        [[ $cpu == - ]] && continue
        cross_register "$binfmt" "$cpu" || return
        interpreter=$(cross_interpreter "$cpu")
        # The emulator itself (Debian 12's interpreter is a wrapper that runs only as one).
        qemu=/usr/bin/qemu-$cpu-static
        [[ -x $qemu ]] || qemu=/usr/bin/qemu-$cpu
        prefix=$("$qemu" -h | awk '$1 == "QEMU_LD_PREFIX" { print $3 }')
        [[ -n $prefix ]] || { err "$qemu -h names no QEMU_LD_PREFIX"; return 1; }
        if [[ ! -e $prefix ]]; then
            mkdir -p "${prefix%/*}"
            ln -sfn "/usr/$triple" "$prefix"
        fi
        say "qemu-$cpu: $interpreter, $("$qemu" --version | head -n 1); loaders in $prefix"
    done < <(cross_targets triple cpu)
}
