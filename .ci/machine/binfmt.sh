# shellcheck shell=bash
# Sourced by .ci/steps/cross.sh: the kernel made to hand foreign programs to qemu (binfmt_misc).
# The machine's formats are kernel state that every root of the machine shares: a step that
# registers them there holds the lock of the machine's binfmt_misc status file, which another
# root's run sees too, and notes them in its run's folder, so that the next run removes what a
# killed one left. A step whose formats are its own registers them in a binfmt_misc of its own.
# shellcheck source=.ci/machine/cross-targets.sh
. .ci/machine/cross-targets.sh
# shellcheck source=tests/shared/binfmt.sh
. tests/shared/binfmt.sh

# Set in the user namespace of run_with_own_binfmt.
binfmt_own=${binfmt_own-}

# Runs the command after it as root of a user namespace of its own, every id mapped to itself,
# with a mount namespace of its own, where binfmt_misc is mounted anew: the kernel (6.7 on)
# gives that namespace a binfmt_misc of its own, and the formats it registers are its alone.
# Where the kernel cannot, runs it here, with the machine's formats.
run_with_own_binfmt() {
    local fifo=${ci_work:?}/binfmt-go pid status=0
    # shellcheck disable=SC2016 # for that shell
    if ! unshare --user --map-root-user --mount \
        bash -c '. tests/shared/binfmt.sh && binfmt_mount anew' 2>/dev/null; then
        say "binfmt_misc: the machine's, locked; this kernel gives a user namespace none of its own"
        "$@"
        return
    fi
    say "binfmt_misc: the step's own, in a user namespace of its own"
    mkfifo -m 600 "$fifo"
    # shellcheck disable=SC2016 # for that shell
    unshare --user --mount --propagation private sh -c 'read -r go <"$1" && shift && exec "$@"' \
        sh "$fifo" env binfmt_own=1 "$@" &
    pid=$!
    # The ids are mapped once unshare has made the namespace, and only then may it go on.
    while [[ $(readlink "/proc/$pid/ns/user") == "$(readlink /proc/self/ns/user)" ]]; do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.01
    done
    if printf '0 0 4294967295\n' >"/proc/$pid/uid_map" &&
        printf '0 0 4294967295\n' >"/proc/$pid/gid_map"; then
        echo go >"$fifo"
    else
        err "could not map the ids of a user namespace"
        kill "$pid"
    fi
    wait "$pid" || status=$?
    return "$status"
}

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
setup_cross_binfmt() {
    local binfmt=$binfmt_dir targets triple cpu interpreter qemu prefix
    if [[ -n $binfmt_own ]]; then binfmt_mount anew; else binfmt_mount missing; fi
    # Held until the step ends.
    if [[ -z $binfmt_own ]]; then
        take_lock "$binfmt/status" binfmt_lock || return
    fi
    targets=$(cross_targets triple cpu) || return
    while read -r triple cpu; do
        [[ $cpu == - ]] && continue
        [[ -n $binfmt_own ]] || echo "$binfmt/qemu-$cpu" >>"${ci_work%/*}/binfmt"
        cross_register "$binfmt" "$cpu" || return
        interpreter=$(cross_interpreter "$cpu")
        # The emulator itself (Debian 12's interpreter is a wrapper that runs only as one).
        qemu=$(qemu_program "$cpu")
        prefix=$("$qemu" -h | awk '$1 == "QEMU_LD_PREFIX" { print $3 }')
        [[ -n $prefix ]] || { err "$qemu -h names no QEMU_LD_PREFIX"; return 1; }
        if [[ ! -e $prefix ]]; then
            mkdir -p "${prefix%/*}"
            ln -sfn "/usr/$triple" "$prefix"
        fi
        say "qemu-$cpu: $interpreter, $("$qemu" --version | head -n 1); loaders in $prefix"
    done <<<"$targets"
}
