# shellcheck shell=bash
# Sourced by .ci/image.sh: podman and skopeo with settings and storage of the step's own, and
# the round trip of the image through a registry started for it on 127.0.0.1.
# shellcheck source=.ci/image-check.sh
. .ci/image-check.sh
# shellcheck source=tests/system/lib.sh
. tests/system/lib.sh
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# The folder of the tools' settings and storage; the registry's process id and address; the
# podman id of each architecture's image pulled back (image_round_trip).
image_dir=
registry_pid=
registry=
declare -A image_ids=()

# Writes the tools' settings into folder $1 (made), where podman keeps its storage too. None of
# the machine's own files is read: CONTAINERS_CONF and CONTAINERS_REGISTRIES_CONF name these,
# and the policy is found under HOME.
image_podman_setup() {
    image_dir=$1
    mkdir -p "$image_dir/home/.config/containers"
    # runc: crun 1.8 refuses this machine's cgroups ("cgroups in hybrid mode not supported");
    # cgroupfs and events in a file: no systemd or journald here. The limits: podman would
    # otherwise have the runtime set RLIMIT_NOFILE and RLIMIT_NPROC to values that runc fails
    # to set here (no CAP_SYS_RESOURCE). CNI's files in the step's folder.
    cat >"$image_dir/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
[network]
network_config_dir = "$image_dir/cni"
EOF
    echo 'unqualified-search-registries = []' >"$image_dir/registries.conf"
    # skopeo keeps root's blob cache in /var/lib/containers whatever it is told: a folder of the
    # step's there, bound in the step's mount namespace, which takes it away at the end.
    mkdir -p "$image_dir/containers" /var/lib/containers
    mount --bind "$image_dir/containers" /var/lib/containers
    echo '{"default": [{"type": "insecureAcceptAnything"}]}' \
        >"$image_dir/home/.config/containers/policy.json"
}

# The command after $1 with the tools' settings alone as its environment, and SIGPIPE at its
# default action whatever the step's is.
image_tool() {
    env --default-signal=PIPE -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
        HOME="$image_dir/home" CONTAINERS_CONF="$image_dir/containers.conf" \
        CONTAINERS_REGISTRIES_CONF="$image_dir/registries.conf" "$@"
}

image_podman() {
    image_tool podman --root "$image_dir/root" --runroot "$image_dir/run" \
        --tmpdir "$image_dir/tmp" --storage-driver vfs "$@"
}

# Starts Debian's registry as a server of the step on a free port of 127.0.0.1, storing in the
# step's folder; its process id goes in registry_pid, its address in registry. Tries five ports.
image_registry_start() {
    local dir=$image_dir/registry attempt port
    mkdir -p "$dir"
    for ((attempt = 0; attempt < 5; attempt++)); do
        port=$((20000 + RANDOM % 40000))
        printf '%s\n' 'version: 0.1' 'log: {level: info, accesslog: {disabled: true}}' \
            "storage: {filesystem: {rootdirectory: $dir/storage}}" \
            "http: {addr: 127.0.0.1:$port, secret: $RANDOM$RANDOM$RANDOM}" >"$dir/config.yml"
        start_server registry_pid "$dir/registry.log" docker-registry serve "$dir/config.yml"
        registry=127.0.0.1:$port
        await_server "$registry_pid" grep -q "listening on $registry" "$dir/registry.log" && return
        image_registry_stop
    done
    err "the registry did not start:"
    cat "$dir/registry.log" >&2
    return 1
}

image_registry_stop() {
    kill "$registry_pid" 2>/dev/null || true
    wait "$registry_pid" || true
}

# Layout tar $1 loaded as the README has a user load it, and pushed with skopeo to the registry
# and pulled back by podman by digest, for each platform: the registry must serve the index's
# very bytes, and each image pulled must be the one of that platform's config. The images' ids
# go in image_ids (Debian architecture => id), for the rows.
image_round_trip() {
    local tar=$1 index raw loaded entry arch platform id want pulled version
    version=$(dpkg-parsechangelog -SVersion)
    index=$(tar -xOf "$tar" index.json | jq -r '.manifests[0].digest')
    raw=$(image_blob "$tar" "$index")
    loaded=$(image_podman load -q -i "$tar")
    [[ $loaded == "Loaded image: localhost/hello:$version" ]] || {
        err "podman load said '$loaded', not that it loaded localhost/hello:$version"
        return 1
    }
    image_registry_start
    image_tool skopeo copy --quiet --all --preserve-digests --dest-tls-verify=false \
        "oci-archive:$tar" "docker://$registry/hello:$version"
    pulled=$(image_tool skopeo inspect --raw --tls-verify=false "docker://$registry/hello:$version" |
        sha256sum | cut -c1-64)
    [[ sha256:$pulled == "$index" ]] || {
        err "the registry serves the index as sha256:$pulled, not $index"
        image_registry_stop
        return 1
    }
    for entry in "${image_platforms[@]}"; do
        arch=${entry%%=*} platform=${entry#*=}
        want=$(image_manifest_digest "$raw" "$platform")
        want=$(tar -xOf "$tar" "blobs/sha256/${want#sha256:}" | jq -r '.config.digest')
        id=$(image_podman pull -q --tls-verify=false --platform "$platform" "$registry/hello@$index")
        [[ sha256:$id == "$want" ]] || {
            err "$arch: podman pulled $id from $registry/hello@$index, not $want"
            image_registry_stop
            return 1
        }
        image_ids[$arch]=$id
    done
    image_registry_stop
    id=$(image_podman image inspect --format '{{.Id}}' "localhost/hello:$version")
    [[ $id == "${image_ids[amd64]}" ]] || {
        err "podman load gave image $id, the registry's amd64 one is ${image_ids[amd64]}"
        return 1
    }
    say "podman load: localhost/hello:$version; skopeo pushed $index to $registry, which" \
        "served it back byte for byte; podman pulled each platform by that digest, as its config"
}

# No container left, and so no conmon waiting on one.
image_podman_left() {
    local left
    left=$(image_podman ps --all --quiet)
    [[ -z $left ]] || {
        err "podman left containers: $left"
        return 1
    }
    say "podman left no container"
}
