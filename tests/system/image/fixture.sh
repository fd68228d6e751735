# shellcheck shell=bash
# Sourced by tests/system/image/run.sh: podman and skopeo with settings and storage of the
# area's own in the work folder, a registry started for the run on 127.0.0.1, and the round
# trip of the image through it.
# shellcheck source=tests/system/image/layout.sh disable=SC2154 # system_dir is run.sh's
. "$system_dir/image/layout.sh"
# shellcheck source=tests/system/registry.sh
. "$system_dir/registry.sh"

# The folder of the tools' settings and storage; the architectures of the image, a line each,
# and this machine's (image_read_arches); the podman id of each one's image pulled back
# (image_round_trip).
image_dir=
image_arches=()
image_native=
declare -A image_ids=()

# Why an area cannot run here, with layout tar $1, if it cannot: no such tar, or none of the
# tools after $2, which the packages $2 hold.
image_lack() {
    local tar=$1 hint=$2 tool missing=()
    shift 2
    for tool in "$@"; do
        command -v "$tool" >/dev/null || missing+=("${tool##*/}")
    done
    if [[ ! -e $tar ]]; then
        echo "no $tar (cmake --build --preset default --target image builds it)"
    elif ((${#missing[@]})); then
        echo "no ${missing[*]} ($hint)"
    fi
}

# Writes the tools' settings into folder $1 (made), where podman keeps its storage too. None of
# the machine's own files is read: CONTAINERS_CONF and CONTAINERS_REGISTRIES_CONF name these,
# and the policy is found under HOME.
image_podman_setup() {
    image_dir=$1
    mkdir -p "$image_dir/home/.config/containers" "$image_dir/tmp"
    # runc: crun 1.8 refuses this machine's cgroups ("cgroups in hybrid mode not supported");
    # cgroupfs and events in a file: no systemd or journald here. The limits: podman would
    # otherwise have the runtime set RLIMIT_NOFILE and RLIMIT_NPROC to values that runc fails
    # to set here (no CAP_SYS_RESOURCE). CNI's files in the area's folder.
    cat >"$image_dir/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$image_dir/events.log"
[network]
network_config_dir = "$image_dir/cni"
EOF
    echo 'unqualified-search-registries = []' >"$image_dir/registries.conf"
    echo '{"default": [{"type": "insecureAcceptAnything"}]}' \
        >"$image_dir/home/.config/containers/policy.json"
    # skopeo keeps root's blob cache in /var/lib/containers whatever it is told, podman its
    # locks in /dev/shm and runc its state in /run: folders of the area's there, in its mount
    # namespace, which they go with. podman's run root is there too: it takes none whose path
    # is longer than 50 characters, as the work folder's may be.
    mkdir -p "$image_dir/containers" /var/lib/containers
    mount --bind "$image_dir/containers" /var/lib/containers
    mount -t tmpfs -o mode=1777,size=16m hello-image-shm /dev/shm
    mount -t tmpfs -o mode=755,size=64m hello-image-run /run
    image_commands
}

# The tools with their settings alone as their environment, and SIGPIPE at its default action
# whatever the caller's is: the command that starts skopeo or another, and podman's, as arrays
# for run_into, and as functions. Podman 5 tells of cgroups v1's deprecation on standard error
# at every run, which a row would take for the program's; the variable it names keeps it quiet.
image_commands() {
    image_tool_command=(env --default-signal=PIPE -i PATH=/usr/sbin:/usr/bin:/sbin:/bin
        LC_ALL=C.UTF-8 HOME="$image_dir/home" TMPDIR="$image_dir/tmp"
        CONTAINERS_CONF="$image_dir/containers.conf"
        CONTAINERS_REGISTRIES_CONF="$image_dir/registries.conf" PODMAN_IGNORE_CGROUPSV1_WARNING=1)
    image_podman_command=("${image_tool_command[@]}" podman --root "$image_dir/root"
        --runroot /run/podman --tmpdir "$image_dir/libpod" --storage-driver vfs)
}

image_tool() {
    "${image_tool_command[@]}" "$@"
}

image_podman() {
    "${image_podman_command[@]}" "$@"
}

# The manifest of platform $2 (os/architecture[/variant]) in the image index of layout tar $1.
image_manifest() {
    local index digest
    index=$(image_blob "$1" "$(tar -xOf "$1" index.json | jq -r '.manifests[0].digest')") || return
    digest=$(image_manifest_digest "$index" "$2")
    [[ -n $digest ]] || { err "$1 has no image for $2"; return 1; }
    image_blob "$1" "$digest"
}

# The program of platform $2 in layout tar $1, as its one layer holds it, into file $3.
image_layer_program() {
    local layer
    layer=$(image_manifest "$1" "$2" | jq -r '.layers[0].digest') || return
    mkdir -p "$(dirname "$3")"
    image_blob "$1" "$layer" | tar -xzO hello >"$3"
    chmod 755 "$3"
}

# Layout tar $1 loaded as the README has a user load it, and pushed with skopeo to a registry of
# the area's own and pulled back by podman by digest, for each platform of image_arches: the
# registry must serve the index's very bytes, each image pulled must be the one of that
# platform's config, and this machine's the one loaded. The ids go in image_ids (ARCH => id) and the
# name loaded in image_loaded, for the rows.
image_round_trip() {
    local tar=$1 index version line arch platform id want
    image_index_version "$tar" || return
    image_loaded=$(image_podman load -q -i "$tar")
    [[ $image_loaded == "Loaded image: localhost/hello:$version" ]] || {
        err "podman load said '$image_loaded', not that it loaded localhost/hello:$version"
        return 1
    }
    image_loaded=localhost/hello:$version
    registry_dir=$image_dir/registry
    registry_push "$tar" "hello:$version" image_tool skopeo || return
    for line in "${image_arches[@]}"; do
        read -r arch _ platform <<<"$line"
        want=$(image_manifest "$tar" "$platform" | jq -r '.config.digest') || return
        id=$(image_podman pull -q --tls-verify=false --platform "$platform" "$registry/hello@$index")
        [[ sha256:$id == "$want" ]] || {
            err "$arch: podman pulled $id from $registry/hello@$index, not $want"
            return 1
        }
        image_ids[$arch]=$id
    done
    registry_stop
    id=$(image_podman image inspect --format '{{.Id}}' "$image_loaded")
    [[ $id == "${image_ids[$image_native]-}" ]] || {
        err "podman load gave image $id, the registry's $image_native one is" \
            "${image_ids[$image_native]-none}"
        return 1
    }
    say "podman load: $image_loaded; skopeo pushed $index to $registry, which served it back" \
        "byte for byte; podman pulled each platform by that digest, as its config"
}
