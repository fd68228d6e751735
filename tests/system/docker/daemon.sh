# shellcheck shell=bash
# Sourced by an area that needs Docker: Debian's dockerd, with its own containerd, started for
# the area in a network namespace of the area's, everything it keeps in the area's folders, and
# stopped by its process id. Needs lib.sh (start_server, await_server) and the area's mount
# namespace, whose /run it covers with a tmpfs. The cgroups of a run killed before it stopped
# its daemons are swept away with its first start.

# The daemon's folder, its process id, the cgroup its containers' go under, its network
# namespace (a file for nsenter), and the client as a command line for run_into.
docker_dir=
docker_pid=
docker_cgroup=
docker_netns=
docker_command=()
# Set by an area that starts more than one daemon: the command the daemon and its client run
# under (nsenter into a mount namespace of the node's), and options added to the daemon's.
docker_wrap=()
docker_options=()

# A network namespace of the area's, bound on file $1: loopback up, and a bridge holding an
# address (the kernel has no dummy links), which a swarm can advertise.
docker_netns_make() {
    : >"$1"
    unshare --net="$1" true
    nsenter --net="$1" sh -ec 'ip link set lo up
        ip link add hello0 type bridge
        ip addr add 10.77.0.1/24 dev hello0
        ip link set hello0 up'
}

# The command after $1 in the daemon's network namespace.
docker_in_net() {
    nsenter --net="$docker_netns" "$@"
}

# The client, Debian's (/usr/bin/docker: /usr/local/bin may hold another), with the daemon's
# socket and a configuration folder of the area's as all its environment, SIGPIPE at its
# default action.
docker_client() {
    "${docker_command[@]}" "$@"
}

# Starts dockerd with folder $1 (made) for its data, configuration and log; true once it
# answers. Its execution root and socket are on a tmpfs of the area's over /run: containerd's
# socket lies under the execution root, and a socket's path has at most 107 bytes, fewer than
# a build tree's work folder may leave. No iptables or bridge of its own, cgroupfs (no
# systemd), and limits within the hard ones, which it could not raise (no CAP_SYS_RESOURCE).
# Its key, which it would write in /etc/docker, in its folder; its containers' cgroups under one
# of its own, which goes when it stops: cgroups are the machine's, whatever the namespaces.
docker_daemon_start() {
    docker_dir=$1
    local run=/run/hello-docker
    mkdir -p "$docker_dir/data" "$docker_dir/config"
    mountpoint -q /run || mount -t tmpfs -o mode=755,size=64m hello-docker-run /run
    mkdir -p "$run"
    printf '{"deprecated-key-path": "%s"}\n' "$docker_dir/key.json" >"$docker_dir/daemon.json"
    [[ -n $docker_cgroup ]] || cgroups_remove 'hello-docker-*' 2>/dev/null || true
    docker_netns=$docker_dir/netns docker_cgroup=hello-docker-$RANDOM$RANDOM
    if [[ ! -e $docker_netns ]]; then
        docker_netns_make "$docker_netns"
    fi
    docker_command=("${docker_wrap[@]}" env --default-signal=PIPE -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8
        HOME="$docker_dir/config" DOCKER_CONFIG="$docker_dir/config"
        DOCKER_HOST="unix://$run/docker.sock" /usr/bin/docker)
    start_server docker_pid "$docker_dir/dockerd.log" "${docker_wrap[@]}" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        LC_ALL=C.UTF-8 HOME="$docker_dir/config" nsenter --net="$docker_netns" /usr/sbin/dockerd \
        --config-file "$docker_dir/daemon.json" --data-root "$docker_dir/data" \
        --cgroup-parent "/$docker_cgroup" \
        --exec-root "$run/exec" --pidfile "$run/dockerd.pid" -H "unix://$run/docker.sock" \
        --iptables=false --ip-forward=false --ip-masq=false --bridge=none \
        --exec-opt native.cgroupdriver=cgroupfs --storage-driver vfs \
        --default-ulimit nofile=1024:1024 --default-ulimit nproc=1024:1024 "${docker_options[@]}"
    await_server "$docker_pid" 30 docker_answers && return
    err "dockerd did not answer:"
    tail -n 20 "$docker_dir/dockerd.log" >&2
    docker_daemon_stop
    return 1
}

docker_answers() {
    docker_client version >/dev/null 2>&1
}

# Stops dockerd by its process id; it stops its containerd. Then its containers' cgroup goes,
# empty by then; false if one stays.
docker_daemon_stop() {
    [[ -n $docker_pid ]] || return 0
    server_stop "$docker_pid" dockerd 30 || true
    docker_pid=
    cgroups_remove "$docker_cgroup"
}
