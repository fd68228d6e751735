# shellcheck shell=bash
# Sourced by the areas that run the image through Docker (docker, swarm): the tools they need,
# and skopeo with settings of the area's. Needs lib.sh and image/qemu.sh (image_lack).

# shellcheck disable=SC2034 # the areas run it
docker_skopeo=()

# True if the tools and the image, layout tar $1, are here; else false, the area's rows skipped,
# saying why. Then skopeo's settings go in the work folder, and its command, run in network
# namespace $2 (where the registry listens), in docker_skopeo.
docker_tools() {
    local reason rows
    reason=$(image_lack "$1" "Debian: docker.io, containerd, runc, skopeo, docker-registry, jq" \
        /usr/bin/docker /usr/sbin/dockerd /usr/bin/containerd runc skopeo docker-registry jq)
    if [[ -n $reason ]]; then
        mapfile -t rows < <(area_rows)
        skip_rows "$reason" "${rows[@]}"
        return 1
    fi
    # skopeo keeps root's blob cache in /var/lib/containers whatever it is told.
    mkdir -p "$PWD/containers" "$PWD/skopeo" /var/lib/containers
    mount --bind "$PWD/containers" /var/lib/containers
    echo '{"default": [{"type": "insecureAcceptAnything"}]}' >"$PWD/skopeo/policy.json"
    echo 'unqualified-search-registries = []' >"$PWD/skopeo/registries.conf"
    docker_skopeo=(nsenter --net="$2" env --default-signal=PIPE -i
        PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 HOME="$PWD/skopeo" TMPDIR="$TMPDIR"
        skopeo --policy "$PWD/skopeo/policy.json" --registries-conf "$PWD/skopeo/registries.conf")
}

# Function $2 called for each line of table $1, with the line's fields in `fields`, no input.
docker_each_row() {
    local line
    while IFS= read -r -u 3 line; do
        table_fields "$line"
        "$2" </dev/null
    done 3< <(table_rows "$1")
}
