# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the realfs step. Installs the tools of the rows in
# tests/system/realfs without starting the system's own sshd, then runs them (ctest -L realfs).
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# Beyond the prerequisites (fuse3, strace).
realfs_packages=(sshfs openssh-server openssh-client fuse-overlayfs btrfs-progs)

# Does the system's own sshd run?
is_system_sshd_running() {
    local pid
    if [[ -d /run/systemd/system ]]; then
        systemctl is-active --quiet ssh.service ssh.socket
    else
        { read -r pid <"/run/sshd.pid"; } 2>/dev/null && [[ -e /proc/$pid ]]
    fi
}

# Installs the tools. The openssh-server package would start the system's sshd, listening on
# every address: install_unstarted forbids that, and one that started all the same is stopped.
realfs_install() {
    local was_running=0
    is_system_sshd_running && was_running=1
    install_unstarted realfs "${realfs_packages[@]}"
    if ((!was_running)) && is_system_sshd_running; then
        err "the openssh-server package started the system's sshd; stopping it"
        if [[ -d /run/systemd/system ]]; then
            systemctl stop ssh.service ssh.socket
        else
            service ssh stop
        fi
        ! is_system_sshd_running || { err "the system's sshd still runs"; return 1; }
    fi
}

# The rows from this tree, and from a clone of it at a path with spaces, which the servers'
# settings and the mount table must keep whole.
step_realfs() {
    local clone="$ci_work/a path with spaces/hello"
    realfs_install
    system_tests realfs "$ci_work/build"
    git clone --quiet . "$clone"
    (cd "$clone" && ci_work=$ci_work/spaces && mkdir -p "$ci_work" && system_tests realfs)
}
