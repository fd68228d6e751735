# shellcheck shell=bash
# Sourced by .ci/realfs.sh: the realfs step's tools, installed without starting the system's
# own sshd; its servers, started and stopped; and a throwaway sshd on 127.0.0.1 for the sshfs
# rows.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# Beyond the prerequisites (fuse3, strace).
realfs_packages=(sshfs openssh-server openssh-client fuse-overlayfs btrfs-progs)

# Starts the command after $2 in the background, with no input and its output in log $2: a
# server of the step, which stops it at its end (realfs_stop). Its process id goes in variable
# $1.
start_server() {
    local name=$1 log=$2
    shift 2
    "$@" </dev/null >"$log" 2>&1 &
    printf -v "$name" %s "$!"
}

# Stops the servers the step started, which are its background jobs, by their process ids.
realfs_stop() {
    local pids
    mapfile -t pids < <(jobs -p)
    ((${#pids[@]} == 0)) || kill "${pids[@]}" 2>/dev/null || true
    wait
}

# Is process $1 there and not a zombie?
process_alive() {
    local stat
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    stat=${stat##*) }
    [[ ${stat%% *} != Z ]]
}

# Waits at most 10 s, while process $1 runs, for the command after it to succeed.
await_server() {
    local pid=$1 tries
    shift
    for ((tries = 0; tries < 100; tries++)); do
        "$@" && return 0
        process_alive "$pid" || return 1
        sleep 0.1
    done
    return 1
}

# Does the system's own sshd run?
system_sshd() {
    local pid
    if [[ -d /run/systemd/system ]]; then
        systemctl is-active --quiet ssh.service ssh.socket
    else
        { read -r pid <"/run/sshd.pid"; } 2>/dev/null && process_alive "$pid"
    fi
}

# Installs the tools. The openssh-server package would start the system's sshd, listening on
# every address: install_unstarted forbids that, and one that started all the same is stopped.
realfs_install() {
    local was_running=0
    system_sshd && was_running=1
    install_unstarted realfs "${realfs_packages[@]}"
    if ((!was_running)) && system_sshd; then
        err "the openssh-server package started the system's sshd; stopping it"
        if [[ -d /run/systemd/system ]]; then
            systemctl stop ssh.service ssh.socket
        else
            service ssh stop
        fi
        ! system_sshd || { err "the system's sshd still runs"; return 1; }
    fi
}

# Writes the configuration of a throwaway sshd with its keys in folder $1: 127.0.0.1 only, key
# login for this user only, sftp built in.
sshd_config() {
    local dir=$1
    # StrictModes would refuse keys in a folder under /var/tmp, which everyone may write to.
    cat <<EOF
ListenAddress 127.0.0.1
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
AllowUsers $(id -un)
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
Subsystem sftp internal-sftp
ClientAliveInterval 5
ClientAliveCountMax 3
EOF
}

# Starts a throwaway sshd, as a server of the step, on a free port of 127.0.0.1 with a host key
# and one client key made for the run in folder $1 (made), with known_hosts beside them; its
# port goes in sshd_port. Waits at most 10 s for it to listen, and tries five ports.
start_sshd() {
    local dir=$1 attempt pid type key
    mkdir -m 700 "$dir"
    ssh-keygen -q -t ed25519 -N '' -C hello-realfs-host -f "$dir/host_key"
    ssh-keygen -q -t ed25519 -N '' -C hello-realfs-client -f "$dir/client_key"
    cp "$dir/client_key.pub" "$dir/authorized_keys"
    sshd_config "$dir" >"$dir/sshd_config"
    read -r type key _ <"$dir/host_key.pub"
    # Its privilege separation folder, which the package's service makes; where there is none,
    # in a /run of the step's own.
    if [[ ! -d /run/sshd ]]; then
        mount -t tmpfs -o mode=755 hello-realfs-run /run
        mkdir -m 755 /run/sshd
    fi
    for ((attempt = 0; attempt < 5; attempt++)); do
        sshd_port=$((20000 + RANDOM % 40000))
        start_server pid "$dir/sshd.log" /usr/sbin/sshd -D -e -f "$dir/sshd_config" -p "$sshd_port"
        if await_server "$pid" grep -q "Server listening on 127.0.0.1 port $sshd_port\." \
            "$dir/sshd.log"; then
            if (($(grep -c 'Server listening on' "$dir/sshd.log") != 1)); then
                err "sshd listens on more than 127.0.0.1:"
                cat "$dir/sshd.log" >&2
                return 1
            fi
            printf '[127.0.0.1]:%s %s %s\n' "$sshd_port" "$type" "$key" >"$dir/known_hosts"
            return 0
        fi
        kill "$pid" 2>/dev/null || true
        wait "$pid" || true
    done
    err "sshd did not start:"
    cat "$dir/sshd.log" >&2
    return 1
}
