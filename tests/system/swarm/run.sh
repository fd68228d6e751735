# shellcheck shell=bash
# Sourced by tests/system/run.sh: the swarm rows (the table beside this file). Three nodes,
# each Debian's dockerd (fixtures/daemons.sh) in network and mount namespaces of the area's,
# joined over a bridge in a namespace of the area's own, where the registry listens too; the
# build's image pushed there and run by its index's digest as the table's jobs.
# shellcheck source=tests/system/fixtures/daemons.sh disable=SC2154 # system_dir is run.sh's
. "$system_dir/fixtures/daemons.sh"
# shellcheck source=tests/system/fixtures/registry.sh
. "$system_dir/fixtures/registry.sh"

swarm_nodes=3
# The bridge's namespace and each node's daemon state (fixtures/daemons.sh's variables, as
# declare -p writes them); the image by digest.
swarm_switch=
swarm_state=()
swarm_holder=
swarm_holders=()
swarm_image=

# Node $1's daemon made daemons.sh's current one.
swarm_node() {
    eval "${swarm_state[$1]//declare /declare -g }"
}

# Node $1's namespaces: its network one, holding one end of a veth pair whose other end is in
# the bridge, at address 10.77.0.1$1; its mount one, with a /run of its own, held by a sleep
# of the area's, its process id in swarm_holder (a mount namespace bound on a file may fail
# with EINVAL: on this kernel a newer namespace's id can be the lower); and a host name,
# nodeN, of its own.
swarm_namespaces() {
    local dir=$PWD/node$1
    mkdir -p "$dir/data/containers"
    : >"$dir/netns"
    unshare --net="$dir/netns" true
    nsenter --net="$swarm_switch" ip link add "node$1" type veth peer name eth0 netns \
        "$dir/netns"
    nsenter --net="$swarm_switch" sh -ec "ip link set node$1 master hello0; ip link set node$1 up"
    nsenter --net="$dir/netns" sh -ec "ip link set lo up; ip addr add 10.77.0.1$1/24 dev eth0
        ip link set eth0 up"
    # shellcheck disable=SC2016 # that shell's
    start_server swarm_holder "$dir/holder.log" unshare --mount --uts --propagation private \
        sh -ec 'mount -t tmpfs -o mode=755,size=64m hello-swarm-run /run && mkdir /run/hello-docker
        hostname "$1" && : >/run/ready
        exec sleep infinity' sh "node$1"
    await_server "$swarm_holder" 10 test -e "/proc/$swarm_holder/root/run/ready"
}

# Node 3's runtime: runc, which fills the containers' tmpfs as it starts a container while
# the flag file full is there (what the fill says goes in node3/fill.log, and a failed fill
# leaves node3/fill.failed), and empties it as it deletes one. At start, not create: Docker 28
# writes the container's resolv.conf into its folder between the two, and a full folder then
# fails the task before the program runs.
swarm_filling_runtime() {
    local dir=$PWD/node3 containers=$PWD/node3/data/containers fill
    mkdir -p "$dir"
    # shellcheck disable=SC2016 # the runtime's shell's
    printf -v fill 'system_area=swarm bash -c %q sh %q %q >>%q 2>&1 || : >%q' \
        '. "$1" && fill "$2" "No space left on device"' "$system_dir/lib/all.sh" "$containers" \
        "$dir/fill.log" "$dir/fill.failed"
    # shellcheck disable=SC2016 # the runtime's
    printf '%s\n' '#!/bin/sh' 'for arg; do case $arg in' \
        "start) [ ! -e $(printf %q "$PWD/full") ] || $fill; break ;;" \
        "delete) rm -f $(printf '%q ' "$containers/.fill" "$containers/.probe"); break ;;" \
        'esac; done' "exec $(printf %q "$(command -v runc)") \"\$@\"" >"$dir/runc"
    chmod 755 "$dir/runc"
}

# The nodes started and joined, node 1 the manager; true once all three are ready.
swarm_start() {
    local node token
    docker_netns_make "$swarm_switch"
    swarm_filling_runtime
    for ((node = 1; node <= swarm_nodes; node++)); do
        swarm_namespaces "$node"
        swarm_holders[node]=$swarm_holder
        docker_wrap=(nsenter --mount="/proc/$swarm_holder/ns/mnt"
            --uts="/proc/$swarm_holder/ns/uts")
        docker_options=(--insecure-registry 10.77.0.0/24)
        ((node != 3)) || docker_options+=(--add-runtime "filling=$PWD/node3/runc"
            --default-runtime filling)
        docker_daemon_start "$PWD/node$node"
        # Node 3's containers on a tmpfs its runtime fills, mounted once the daemon has bound
        # its folder over itself, which would hide it.
        ((node != 3)) || "${docker_wrap[@]}" mount -t tmpfs -o size=16m hello-swarm-full \
            "$PWD/node3/data/containers"
        swarm_state[node]=$(declare -p docker_dir docker_pid docker_cgroup docker_netns \
            docker_command)
        if ((node == 1)); then
            docker_client swarm init --advertise-addr 10.77.0.11 >/dev/null
            token=$(docker_client swarm join-token -q worker)
        else
            docker_client swarm join --advertise-addr "10.77.0.1$node" --token "$token" \
                10.77.0.11:2377 >/dev/null
        fi
    done
    swarm_node 1
    await_server "$docker_pid" 30 swarm_ready && return
    err "the nodes were not all ready within 30 s: $(docker_client node ls 2>&1 | paste -sd ';')"
    return 1
}

swarm_ready() {
    [[ $(docker_client node ls --format '{{.Status}}' | grep -c Ready) == "$swarm_nodes" ]]
}

swarm_stop() {
    local node left=0
    for node in "${!swarm_holders[@]}"; do
        if [[ -n ${swarm_state[node]-} ]]; then
            swarm_node "$node"
            docker_daemon_stop || left=1
        fi
        server_stop "${swarm_holders[node]}" "node $node's namespaces" || true
        umount "$PWD/node$node/netns" || left=1
    done
    [[ -z $swarm_switch ]] || umount "$swarm_switch" || left=1
    ((left == 0))
}

# The image: the build's, skopeo pushed from tar $1; or, where HELLO_PROGRAM names another
# program, program $2 alone as a one-layer image, imported on node 1 and pushed by it.
swarm_push() {
    local tar=$1 version index
    image_index_version "$tar"
    registry_dir=$PWD/registry registry_wrap=(nsenter --net="$swarm_switch")
    registry_host=10.77.0.1
    registry_push "$tar" "hello:$version" "${docker_skopeo[@]}"
    swarm_image=$registry/hello@$index
    [[ -n ${HELLO_PROGRAM-} ]] || return 0
    mkdir -p "$PWD/other"
    cp "$2" "$PWD/other/hello"
    tar -C "$PWD/other" -cf "$PWD/other.tar" hello
    docker_client import --change 'CMD ["/hello"]' "$PWD/other.tar" "$registry/other:1" \
        >/dev/null
    docker_client push -q "$registry/other:1" >/dev/null
    swarm_image=$(docker_client image inspect --format '{{index .RepoDigests 0}}' \
        "$registry/other:1")
    say "HELLO_PROGRAM: $2, imported alone as $swarm_image"
}

# The ids of the tasks of the service last asked of (swarm_ended), and their reading as the
# table writes it (swarm_tasks).
swarm_task_ids=()
swarm_tasks_reading=

# Are there $2 tasks of service $1, their ids in swarm_task_ids, and has every one ended?
swarm_ended() {
    collect_lines swarm_task_ids docker_client service ps -q --no-trunc "$1" || return
    ((${#swarm_task_ids[@]} >= $2)) &&
        ! docker_client inspect --format '{{.Status.State}}' "${swarm_task_ids[@]}" |
        grep -qvx -e complete -e failed -e rejected -e shutdown -e orphaned
}

# Service $1's tasks once there are $2 and every one has ended (at most 60 s: the job starts
# some only once others have ended), as the table writes them, in swarm_tasks_reading.
swarm_tasks() {
    local id nodes
    swarm_task_ids=()
    await_server "$docker_pid" 60 swarm_ended "$1" "$2" || true
    swarm_tasks_reading=$(for id in "${swarm_task_ids[@]}"; do
        docker_client inspect --format \
            '{{.Status.State}} {{.Status.ContainerStatus.ExitCode}} "{{.Status.Err}}"' "$id"
    done | swarm_counted)
    nodes=$(docker_client inspect --format '{{.NodeID}}' "${swarm_task_ids[@]}" | sort -u | wc -l)
    swarm_tasks_reading="$swarm_tasks_reading; on $nodes nodes"
    say "${cell[name]}: service ps: $(docker_client service ps --no-trunc \
        --format '{{.Node}} {{.CurrentState}} {{.Error}}' "$1" | paste -sd ';')"
}

# The lines of standard input as the table writes them: COUNT x LINE for each, "; " between.
swarm_counted() {
    sort | uniq -c | sed 's/^ *\([0-9]*\) /\1 x /' | paste -sd ';' | sed 's/;/; /g'
}

# The row in `cell`: the service made, its tasks and its log checked, then removed.
swarm_row() {
    local row=${cell[name]} mode options logs
    read -r mode options <<<"${cell[mode]}"
    row_dir=$(row_folder "$row")
    mkdir -p "$row_dir"
    [[ ${cell[storage]} != full ]] || : >"$PWD/full"
    # shellcheck disable=SC2086 # the table's options
    docker_client service create -q --detach --name swarm-row --mode "$mode" $options \
        --network host --log-driver json-file "$swarm_image" >"$row_dir/create.out" \
        2>"$row_dir/create.err" || {
        fail_row "$row" "docker service create: $(<"$row_dir/create.err")"
        rm -f "$PWD/full"
        return
    }
    # The tasks the job makes: one a node, or as many as its replicas.
    [[ " $options " =~ \ --replicas\ ([0-9]+)\  ]] || BASH_REMATCH=("" "$swarm_nodes")
    swarm_tasks swarm-row "${BASH_REMATCH[1]}"
    rm -f "$PWD/full"
    if [[ ${cell[storage]} == full ]]; then
        [[ ! -e $PWD/node3/fill.log ]] || cat "$PWD/node3/fill.log"
        [[ -e $PWD/node3/fill.log && ! -e $PWD/node3/fill.failed ]] ||
            fixture_failed "node 3's full log storage" "its runtime did not fill it"
    fi
    check_run "$row" tasks "$swarm_tasks_reading" "${cell[tasks]}"
    docker_client service logs --raw swarm-row >"$row_dir/logs.out" 2>"$row_dir/logs.err" || true
    logs=$(swarm_counted <"$row_dir/logs.out")
    check_run "$row" logs "$logs" "${cell[logs]}"
    # Where the log was lost, node 3's daemon's own log is what tells of it.
    [[ ${cell[storage]} != full ]] || grep -q -- '-json.log: no space left on device' \
        "$PWD/node3/dockerd.log" ||
        fail_row "$row" "node 3's daemon's log does not say it could not write the log"
    docker_client service rm swarm-row >/dev/null
}

# Every row runs, or skips saying why; the build folder $2 holds the image.
area_main() {
    local tar=$2/hello.oci.tar
    swarm_switch=$PWD/switch
    docker_tools "$tar" "$swarm_switch" || return 0
    swarm_start
    swarm_push "$tar" "$1"
    say "three nodes of $(docker_client version --format 'docker {{.Server.Version}}');" \
        "the image: $swarm_image"
    table_each_row "$system_dir/swarm/table" swarm_row
    registry_stop
    swarm_stop || fail_row "the daemons" "their containers' cgroups or a namespace are left"
}
