# shellcheck shell=bash
# Sourced by tests/system/image/run.sh: the round trip of the image through a registry started
# for the run on 127.0.0.1, loaded and pulled back by podman with its settings of the area's.
# shellcheck source=tests/system/runtimes.sh disable=SC2154 # system_dir is run.sh's
. "$system_dir/runtimes.sh"
# shellcheck source=tests/system/podman.sh
. "$system_dir/podman.sh"
# shellcheck source=tests/system/registry.sh
. "$system_dir/registry.sh"

# The podman id of each architecture's image pulled back (image_round_trip).
declare -A image_ids=()

# Layout tar $1 loaded as the README has a user load it, and pushed with skopeo to a registry of
# the area's own and pulled back by podman by digest, for each platform of image_arches: the
# registry must serve the index's very bytes, each image pulled must be the one of that
# platform's config, and this machine's the one loaded. The ids go in image_ids (ARCH => id) and the
# name loaded in image_loaded, for the rows.
image_round_trip() {
    local tar=$1 index version line arch platform id want
    image_index_version "$tar"
    image_loaded=$(image_podman load -q -i "$tar")
    [[ $image_loaded == "Loaded image: localhost/hello:$version" ]] || {
        err "podman load said '$image_loaded', not that it loaded localhost/hello:$version"
        return 1
    }
    image_loaded=localhost/hello:$version
    registry_dir=$image_dir/registry
    registry_push "$tar" "hello:$version" image_tool skopeo
    for line in "${image_arches[@]}"; do
        read -r arch _ platform <<<"$line"
        want=$(image_manifest "$tar" "$platform" | jq -r '.config.digest')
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
