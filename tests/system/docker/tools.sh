# shellcheck shell=bash
# Sourced by the areas that run the image through Docker (docker, swarm): the tools they need,
# and skopeo with settings of the area's. Needs runtimes.sh (image_rows_can_run).
# shellcheck source=tests/system/podman.sh disable=SC2154 # system_dir is run.sh's
. "$system_dir/podman.sh"

# The command that runs skopeo (docker_tools).
docker_skopeo=()

# True if the area's rows can run here with layout tar $1 (image_rows_can_run, which skips
# them saying why where not). Then skopeo's settings go in the work folder, and its command,
# run in network namespace $2 (where the registry listens), in docker_skopeo.
docker_tools() {
    image_rows_can_run "$1" "docker.io, containerd, runc, skopeo, docker-registry, jq" \
        /usr/bin/docker /usr/sbin/dockerd /usr/bin/containerd runc skopeo docker-registry jq ||
        return
    image_skopeo_setup "$PWD/skopeo"
    # shellcheck disable=SC2034 # the areas run it
    docker_skopeo=(nsenter --net="$2" "${image_tool_command[@]}" skopeo)
}
