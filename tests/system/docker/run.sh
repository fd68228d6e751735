# shellcheck shell=bash
# Sourced by tests/system/run.sh: the Docker rows (the table beside this file). The build's
# image, BUILD/hello.oci.tar, loaded with docker load as the README has a user do, and pulled
# by digest, each platform, from a registry of the run's own; then its amd64 image run by
# Debian's Docker with the client's standard output and the container's log going where the
# line can be lost (docs/container.md).
# shellcheck source=tests/system/fixtures/daemons.sh disable=SC2154 # system_dir is run.sh's
. "$system_dir/fixtures/daemons.sh"
# shellcheck source=tests/system/fixtures/registry.sh
. "$system_dir/fixtures/registry.sh"

# The image's name as docker load gives it; the id of the row's container, as
# docker_client_reading gives it.
docker_image=
docker_cid=

# The name of the row in `cell`, into row_name; and the rows, a line each.
docker_line_name() {
    row_name="${cell[destination]}, ${cell[how]}, ${cell[driver]}, ${cell[storage]}"
}

docker_line_print() {
    docker_line_name
    echo "$row_name"
}

area_rows() {
    table_each_row "$system_dir/docker/table" docker_line_print
}

# The container $1's log file put on a filesystem of its own with no room left, bound over the
# file the daemon opens when the container starts.
docker_full_log() {
    local log=$docker_dir/data/containers/$1/$1-json.log full=$row_dir/full
    full_fs "$full"
    : >"$full/log" && : >"$log"
    mount --bind "$full/log" "$log"
}

# The reading, into run_reading (readings.sh's), of the client's run as the row in `cell` says,
# in folder row_dir; its container's id, where it made one, in docker_cid.
docker_client_reading() {
    local how=${cell[how]} run=(--network=none --log-driver="${cell[driver]}")
    case $how in
    run) run=(run --cidfile "$row_dir/cid" "${run[@]}" "$docker_image") ;;
    "run -d") run=(run -d --cidfile "$row_dir/cid" "${run[@]}" "$docker_image") ;;
    start | "start -a")
        docker_client create --cidfile "$row_dir/cid" "${run[@]}" "$docker_image" >/dev/null
        [[ ${cell[storage]} != full ]] || docker_full_log "$(<"$row_dir/cid")"
        run=(start "$(<"$row_dir/cid")")
        [[ $how == start ]] || run=(start -a "${run[1]}")
        ;;
    *) run_reading="(no way $how)" docker_cid= && return ;;
    esac
    destination_reading "${cell[destination]}" docker "$row_dir" "${docker_command[@]}" "${run[@]}"
    docker_cid=$(cat "$row_dir/cid" 2>/dev/null) || { docker_cid=; return 0; }
    run_reading=${run_reading//$docker_cid/\{cid\}}
}

# The row in `cell` as row row_name: program $1 alone, the client's reading, then the
# container's (docker wait's status, and what docker logs writes); the container is then
# removed.
docker_row() {
    local cid status
    docker_line_name
    row_dir=$(row_folder "$row_name")
    mkdir -p "$row_dir"
    alone_check "$row_name" "${cell[destination]}" "$1"
    docker_client_reading
    cid=$docker_cid
    check_run "$row_name" docker "$run_reading" "$(wanted_reading cell flush docker "$run_reading")"
    [[ -n $cid ]] || { fail_row "$row_name" "no container"; return; }
    status=$(timeout 60 "${docker_command[@]}" wait "$cid") || status="(no status within 60 s)"
    # A driver that keeps no log makes docker logs fail, saying so: its message is the reading.
    docker_client logs "$cid" >"$row_dir/logs.out" 2>"$row_dir/logs.err" || true
    check_run "$row_name" container "$(reading "$status" "$row_dir/logs.err" "$row_dir/logs.out" "")" \
        "$(wanted_reading cell flush container)"
    if mountpoint -q "$docker_dir/data/containers/$cid/$cid-json.log"; then
        # The log is lost where the row says so, and the daemon's own log is what tells of it.
        grep -q "$cid-json.log: no space left on device" "$docker_dir/dockerd.log" ||
            fail_row "$row_name" "the daemon's log does not say it could not write the log"
        umount "$docker_dir/data/containers/$cid/$cid-json.log" "$row_dir/full"
    fi
    docker_client rm "$cid" >/dev/null
}

# Image $4, architecture $1's, of platform $3, as docker pulled it: run, it must write the line
# and end 0. Skipped, saying why, where qemu CPU $2 cannot run it here.
docker_pulled_runs() {
    local name="$1: docker run of the pulled image" why dir=$PWD/pulled/$1
    if [[ $2 != - ]] && why=$(image_cannot_run "$2"); then
        skip_rows "$why" "$name"
        return
    fi
    mkdir -p "$dir"
    docker_client run --rm --network=none --platform "$3" "$4" >"$dir/out" 2>"$dir/err" &&
        [[ $(quoted "$dir/out") == '"Hello\n"' ]] && return
    err "$name: it wrote $(quoted "$dir/out"), and $(quoted "$dir/err" line) on standard error"
    return 1
}

# Layout tar $1 loaded with docker load, which must name hello:VERSION and give the amd64
# image; then pushed to a registry of the area's own, in the daemon's network namespace, and
# pulled back by the index's digest for each platform, each image the one of its config, run,
# and removed.
docker_round_trip() {
    local tar=$1 index version line arch cpu platform want id loaded trust
    image_index_version "$tar"
    loaded=$(docker_client load -q -i "$tar")
    [[ $loaded == "Loaded image: hello:$version" ]] || {
        err "docker load said '$loaded', not that it loaded hello:$version"
        return 1
    }
    docker_image=hello:$version
    registry_dir=$PWD/registry registry_wrap=(nsenter --net="$docker_netns")
    registry_push "$tar" "hello:$version" "${docker_skopeo[@]}"
    for line in "${image_arches[@]}"; do
        read -r arch cpu platform <<<"$line"
        want=$(image_manifest "$tar" "$platform" | jq -r '.config.digest')
        if [[ $arch == "$image_native" ]]; then
            id=$(docker_client image inspect --format '{{.Id}}' "$docker_image")
            [[ $id == "$want" ]] || { err "docker load gave $id, not the $platform image $want"; return 1; }
        fi
        docker_client pull -q --platform "$platform" "$registry/hello@$index" >/dev/null
        id=$(docker_client image inspect --format '{{.Id}}' "$registry/hello@$index")
        [[ $id == "$want" ]] || {
            err "$arch: docker pulled $id from $registry/hello@$index, not $want"
            return 1
        }
        docker_pulled_runs "$arch" "$cpu" "$platform" "$registry/hello@$index"
        # The daemon holds one image a name by digest: the next platform's pull wants it free.
        docker_client rmi "$registry/hello@$index" >/dev/null
    done
    # The image is not signed, and docker pulled and ran it all the same: Docker reads no
    # signature policy. Its one check of what it pulls, content trust, asks a Notary server
    # and never reads the signatures that registries carry for podman (the image area's).
    if trust=$(docker_client pull -q --disable-content-trust=false "$registry/hello:$version" 2>&1); then
        err "with content trust on, docker pulled an image that nothing signed: $trust"
        return 1
    fi
    registry_stop
    say "docker load: $docker_image, the $image_native image; skopeo pushed $index to" \
        "$registry, and docker pulled each platform by that digest, as its config, and ran it," \
        "unsigned; with content trust on, the pull by tag says: $trust"
}

# Every row runs, or skips saying why; program $1, the build folder $2.
area_main() {
    local tar=$2/hello.oci.tar left
    docker_tools "$tar" "$PWD/docker/netns" || return 0
    docker_daemon_start "$PWD/docker"
    say "the image: $tar; $(docker_client version --format 'docker {{.Server.Version}}')"
    docker_round_trip "$tar"
    table_each_row "$system_dir/docker/table" docker_row "$1"
    left=$(docker_client ps --all --quiet)
    [[ -z $left ]] || fail_row "the containers" "docker left $left"
    docker_daemon_stop || fail_row "the daemon" "its containers' cgroups are left"
}
