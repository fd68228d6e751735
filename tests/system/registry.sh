# shellcheck shell=bash
# Sourced by the areas that push the image to a registry of their own (image, docker): Debian's
# docker-registry as a server of the area on a free port of 127.0.0.1, its configuration and
# storage in the area's folder, and a layout tar pushed to it whole. Needs lib.sh's servers.

# The registry's folder, and the command it is started under (nsenter into the network
# namespace it must listen in, or none); its process id and address once it listens.
registry_dir=
registry_wrap=()
# The address it listens on: loopback, or one inside the namespace it listens in.
registry_host=127.0.0.1
registry_pid=
registry=

# Starts the registry on port $1 of registry_host; true once it listens there.
registry_on() {
    local dir=$registry_dir
    mkdir -p "$dir"
    printf '%s\n' 'version: 0.1' 'log: {level: info, accesslog: {disabled: true}}' \
        "storage: {filesystem: {rootdirectory: $dir/storage}}" \
        "http: {addr: $registry_host:$1, secret: $RANDOM$RANDOM$RANDOM}" >"$dir/config.yml"
    start_server registry_pid "$dir/registry.log" "${registry_wrap[@]}" \
        docker-registry serve "$dir/config.yml"
    registry=$registry_host:$1
    await_server "$registry_pid" 20 grep -q "listening on $registry" "$dir/registry.log" && return
    registry_stop
    return 1
}

registry_stop() {
    [[ -n $registry_pid ]] || return 0
    server_stop "$registry_pid" "the registry" || true
    registry_pid=
}

# Starts the registry and pushes layout tar $1 to it as NAME:TAG $2, every platform with its
# digests kept, with skopeo as the command after $2 runs it (its settings, its namespace); true
# once the registry serves back the very bytes of the tar's index.
registry_push() {
    local tar=$1 name=$2 index id
    shift 2
    index=$(tar -xOf "$tar" index.json | jq -r '.manifests[0].digest')
    on_free_port registry_on || {
        err "the registry did not start:"
        cat "$registry_dir/registry.log" >&2
        return 1
    }
    "$@" copy --quiet --all --preserve-digests --dest-tls-verify=false "oci-archive:$tar" \
        "docker://$registry/$name"
    id=$("$@" inspect --raw --tls-verify=false "docker://$registry/$name" | sha256sum | cut -c1-64)
    [[ sha256:$id == "$index" ]] || {
        err "the registry serves the index as sha256:$id, not $index"
        return 1
    }
}
