# shellcheck shell=bash
# Sourced by the areas that run the image through podman (image, gvisor) or push it with
# skopeo (docker, swarm): podman and skopeo with settings and storage of the area's own in the
# work folder, as commands.

# The folder of the tools' settings and storage.
image_dir=

# Writes skopeo's settings into folder $1 (made), and its blob cache goes there too. None of
# the machine's own files is read: CONTAINERS_REGISTRIES_CONF names these, and the policy is
# found under HOME.
image_skopeo_setup() {
    image_dir=$1
    mkdir -p "$image_dir/home/.config/containers" "$image_dir/tmp" "$image_dir/containers" \
        /var/lib/containers
    echo 'unqualified-search-registries = []' >"$image_dir/registries.conf"
    echo '{"default": [{"type": "insecureAcceptAnything"}]}' \
        >"$image_dir/home/.config/containers/policy.json"
    # skopeo keeps root's blob cache in /var/lib/containers whatever it is told: a folder of the
    # area's there, in its mount namespace, which it goes with.
    mount --bind "$image_dir/containers" /var/lib/containers
    image_commands
}

# The end of an area's podman: no container may be left, and the cgroups its cgroupfs manager
# made (libpod_parent, at the root of every hierarchy) go, empty by then.
image_podman_end() {
    local left
    left=$(image_podman ps --all --quiet)
    [[ -z $left ]] || fail_row "the containers" "podman left $left"
    cgroups_remove libpod_parent || fail_row "the cgroups" "podman's are left"
}

# skopeo's settings, then podman's into folder $1, where podman keeps its storage too, named
# by CONTAINERS_CONF.
image_podman_setup() {
    image_skopeo_setup "$1"
    # Those that a killed run left, empty since its processes went with it.
    cgroups_remove libpod_parent 2>/dev/null || true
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
    # podman keeps its locks in /dev/shm and runc its state in /run: folders of the area's
    # there, in its mount namespace. podman's run root is there too: it takes none whose path
    # is longer than 50 characters, as the work folder's may be.
    mount -t tmpfs -o mode=1777,size=16m hello-image-shm /dev/shm
    mount -t tmpfs -o mode=755,size=64m hello-image-run /run
}

# The tools with their settings alone as their environment, and SIGPIPE at its default action
# whatever the caller's is: the command that starts skopeo or another, and podman's, as arrays
# for run_into, and as functions. Podman 5 tells of cgroups v1's deprecation on standard error
# at every run, which a row would take for the program's; the variable it names keeps it quiet.
image_commands() {
    image_tool_command=(env --default-signal=PIPE -i PATH=/usr/sbin:/usr/bin:/sbin:/bin
        LC_ALL=C.UTF-8 HOME="$image_dir/home" TMPDIR="$image_dir/tmp"
        CONTAINERS_REGISTRIES_CONF="$image_dir/registries.conf" PODMAN_IGNORE_CGROUPSV1_WARNING=1)
    image_podman_command=("${image_tool_command[@]}" CONTAINERS_CONF="$image_dir/containers.conf"
        podman --root "$image_dir/root"
        --runroot /run/podman --tmpdir "$image_dir/libpod" --storage-driver vfs)
}

image_tool() {
    "${image_tool_command[@]}" "$@"
}

image_podman() {
    "${image_podman_command[@]}" "$@"
}
