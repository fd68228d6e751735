# shellcheck shell=bash
# Sourced by tests/system/containerd/run.sh: containerd started by the area as a node starts
# it, with no CRI plugin and its root, state, socket and settings in the work folder, and the
# image imported into it with every platform.
# shellcheck source=tests/system/runtimes.sh disable=SC2154 # system_dir is run.sh's
. "$system_dir/runtimes.sh"

# The daemon's folder, its process id, and the ctr command that talks to it, as an array.
containerd_dir=
containerd_pid=
ctr_command=()

# Starts containerd with folder $1 (made) for everything of its own; true once it answers. The
# shims keep their sockets under /run/containerd and runc its state there: a tmpfs of the
# area's own over /run, in its mount namespace.
containerd_start() {
    containerd_dir=$1
    mkdir -p "$containerd_dir"
    mount -t tmpfs -o mode=755,size=64m hello-containerd-run /run
    cat >"$containerd_dir/config.toml" <<EOT
version = 2
root = "$containerd_dir/root"
state = "$containerd_dir/state"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "$containerd_dir/containerd.sock"
[ttrpc]
  address = "$containerd_dir/containerd.sock.ttrpc"
[plugins."io.containerd.internal.v1.opt"]
  path = "$containerd_dir/opt"
EOT
    ctr_command=(env --default-signal=PIPE -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8
        ctr --address "$containerd_dir/containerd.sock" --namespace hello-containerd)
    start_server containerd_pid "$containerd_dir/containerd.log" env -i \
        PATH=/usr/sbin:/usr/bin:/sbin:/bin containerd --config "$containerd_dir/config.toml"
    await_server "$containerd_pid" 20 ctr version >/dev/null 2>&1 && return
    err "containerd did not answer within 20 s:"
    tail -n 5 "$containerd_dir/containerd.log" >&2
    containerd_stop
    return 1
}

ctr() {
    "${ctr_command[@]}" "$@"
}

# Stops containerd by its process id; then the cgroup where runc put the containers of its
# namespace goes, empty by then (a run killed before its end leaves it for the next to take);
# false if one stays.
containerd_stop() {
    server_stop "$containerd_pid" containerd 30 || true
    cgroups_remove hello-containerd
}

# Layout tar $1 imported with every platform, as `ctr images import --all-platforms` does; the
# name it takes, the index's reference name, goes in containerd_image. Each platform of
# image_arches must be in it.
containerd_import() {
    local tar=$1 index line platform platforms
    index=$(tar -xOf "$tar" index.json | jq -r '.manifests[0].digest')
    containerd_image=$(tar -xOf "$tar" index.json |
        jq -r '.manifests[0].annotations["org.opencontainers.image.ref.name"]')
    ctr images import --all-platforms "$tar" >"$containerd_dir/import.log" || {
        cat "$containerd_dir/import.log" >&2
        return 1
    }
    # Its size is two words, a number and a unit: the platforms are next to last.
    platforms=$(ctr images ls | awk -v name="$containerd_image" -v digest="$index" \
        '$1 == name && $3 == digest { print $(NF - 1) }')
    [[ -n $platforms ]] || {
        err "ctr images ls has no $containerd_image of $index"
        return 1
    }
    for line in "${image_arches[@]}"; do
        read -r _ _ platform <<<"$line"
        [[ ,$platforms, == *,"$platform",* ]] || {
            err "$containerd_image holds $platforms, not $platform"
            return 1
        }
    done
    say "ctr images import --all-platforms: $containerd_image, $index, $platforms"
}
