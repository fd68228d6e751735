# shellcheck shell=bash
# Sourced by tests/system/realfs/run.sh: the filesystems of the rows, mounted in the area's
# mount namespace and filled, the FUSE servers, and a throwaway sshd on 127.0.0.1 for sshfs.

# Mounts a tmpfs of size $2 on folder $1, made.
mount_tmpfs() {
    mkdir -p "$1"
    mount -t tmpfs -o "size=$2,mode=0755" hello-realfs "$1"
}

# Why FUSE rows with tool $1 cannot run here, if they cannot.
fuse_lack() {
    if ! command -v "$1" >/dev/null; then
        echo "no $1"
    elif [[ ! -c /dev/fuse ]] || ! grep -qw fuse /proc/filesystems; then
        echo "the kernel has no FUSE (/dev/fuse)"
    elif ! command -v fusermount3 >/dev/null; then
        echo "no fusermount3 (fuse3)"
    fi
}

# Is folder $1 a mount point? From the mount table, since a FUSE mount whose server has died
# cannot be looked at; as a list, which writes a space as it is (raw output writes \x20).
is_mounted() {
    findmnt -ln -o TARGET | grep -qxF -- "$1"
}

# Starts the FUSE server after $2 in the foreground, as a server of the area, with mount point
# $1 (made) as its last argument and its messages in log $2; waits at most 10 s for the mount.
start_fuse() {
    local dir=$1 log=$2 pid
    shift 2
    mkdir -p "$dir"
    start_server pid "$log" "$@" "$dir"
    await_server "$pid" 10 is_mounted "$dir" && return 0
    err "$1 mounted nothing on $dir within 10 s, or ended:"
    cat "$log" >&2
    return 1
}

# Writes the configuration of a throwaway sshd with its keys in folder $1 (quoted: its path
# may hold spaces): 127.0.0.1 only, key login for this user only, sftp built in.
sshd_config() {
    local dir=$1
    # StrictModes would refuse keys in a folder that everyone may write to.
    cat <<CONFIG
ListenAddress 127.0.0.1
HostKey "$dir/host_key"
AuthorizedKeysFile "$dir/authorized_keys"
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
CONFIG
}

# Starts sshd on port $1 of 127.0.0.1 with the configuration in folder $sshd_dir; true once it
# listens there and nowhere else.
sshd_on() {
    local pid log=$sshd_dir/sshd.log
    start_server pid "$log" /usr/sbin/sshd -D -e -f "$sshd_dir/sshd_config" -p "$1"
    if ! await_server "$pid" 10 grep -q "Server listening on 127.0.0.1 port $1\." "$log"; then
        server_stop "$pid" sshd || true
        return 1
    fi
    (($(grep -c 'Server listening on' "$log") == 1)) || {
        err "sshd listens on more than 127.0.0.1:"
        cat "$log" >&2
        exit 1
    }
    sshd_port=$1
}

# Starts a throwaway sshd, as a server of the area, on a free port of 127.0.0.1 with a host key
# and one client key made for the run in folder $1 (made), with known_hosts beside them; its
# port goes in sshd_port.
start_sshd() {
    local type key
    sshd_dir=$1
    mkdir -m 700 "$sshd_dir"
    ssh-keygen -q -t ed25519 -N '' -C hello-realfs-host -f "$sshd_dir/host_key"
    ssh-keygen -q -t ed25519 -N '' -C hello-realfs-client -f "$sshd_dir/client_key"
    cp "$sshd_dir/client_key.pub" "$sshd_dir/authorized_keys"
    sshd_config "$sshd_dir" >"$sshd_dir/sshd_config"
    read -r type key _ <"$sshd_dir/host_key.pub"
    # Its privilege separation folder, which the package's service makes; where there is none,
    # in a /run of the area's own.
    if [[ ! -d /run/sshd ]]; then
        mount -t tmpfs -o mode=755 hello-realfs-run /run
        mkdir -m 755 /run/sshd
    fi
    if ! on_free_port sshd_on; then
        err "sshd did not start:"
        cat "$sshd_dir/sshd.log" >&2
        return 1
    fi
    printf '[127.0.0.1]:%s %s %s\n' "$sshd_port" "$type" "$key" >"$sshd_dir/known_hosts"
}
