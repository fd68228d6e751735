# shellcheck shell=bash
# Sourced by tests/system/run.sh: the image rows (the table beside this file). The build's
# image, BUILD/hello.oci.tar, loaded into podman, pushed to a registry of the run's own and
# pulled back by digest; then for each architecture that runs here, natively or under qemu, the
# program alone beside its image through podman, with standard output going where the runtime
# keeps the program's word and where it does not (docs/container.md).
# shellcheck source=tests/system/fixtures/arches.sh disable=SC2154 # system_dir is run.sh's
. "$system_dir/fixtures/arches.sh"
# shellcheck source=tests/system/fixtures/podman.sh
. "$system_dir/fixtures/podman.sh"
# shellcheck source=tests/system/fixtures/registry.sh
. "$system_dir/fixtures/registry.sh"
# shellcheck source=tests/system/fixtures/qemu.sh
. "$system_dir/fixtures/qemu.sh"
# shellcheck source=tests/shared/signing.sh
. "$system_dir/../shared/signing.sh"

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

# The rows to run: each line of the table for each architecture it runs for, then each of the
# table of signatures.
area_rows() {
    qemu_rows "$system_dir/image/table" driver
    table_each_row "$image_signatures" image_signature_name
}

# The id of the last container created after line $1 of podman's events log: podman 5 removes
# a --rm container's cidfile with the container, so the log is where its id stays.
image_created_since() {
    tail -n +"$(($1 + 1))" "$image_dir/events.log" 2>/dev/null |
        jq -r 'select(.Type == "container" and .Status == "create") | .ID' | tail -n 1
}

# The process id of the program in the container whose id file $1 holds, while it runs.
image_container_pid() {
    local cid pid
    cid=$(cat "$1") && pid=$(image_podman inspect --format '{{.State.Pid}}' "$cid") &&
        [[ $pid != 0 ]] && echo "$pid"
}

# The reading, into run_reading (readings.sh's), of row row_name's run of image $1 of
# platform $2 through podman under qemu with standard output a pipe whose reader has gone, in
# folder $3. The program is the container's PID 1, which the kernel kills with no signal at
# its default action: qemu 7, told to die of the guest's SIGPIPE, kills itself with it, in
# vain, and waits for ever. So its status is "hangs" once qemu waits in sigsuspend while
# podman still runs, and the container too; then the container is removed. A run still going
# after qemu_hang_wait s, qemu not in sigsuspend, is no hang but a slow run, and its status
# says so.
# shellcheck disable=SC2154 # fixtures/podman.sh's command, and row_name, the area's
image_hang_reading() {
    local dir=$3 pid cid state status='' seen=''
    rm -f "$dir/cid" "$dir/podman.status"
    : >"$dir/podman.out"
    row_run "$dir/podman.status" gone-pipe "$dir/fifo" "$dir/podman.err" "" \
        "${image_podman_command[@]}" run --rm --network=none --cidfile "$dir/cid" \
        --platform "$2" --log-driver=passthrough "$1" &
    pid=$!
    ! qemu_hang_seen "$pid" image_container_pid "$dir/cid" || seen=1
    cp "$dir/podman.err" "$dir/podman.err.seen"
    cid=$(cat "$dir/cid" 2>/dev/null) || cid=
    state=$(image_podman inspect --format '{{.State.Status}}' "$cid" 2>/dev/null) || state=gone
    if process_alive "$pid"; then
        if [[ -z $seen ]]; then
            status="still running after $qemu_hang_wait s, qemu not in sigsuspend"
        elif [[ $state != running ]]; then
            status="qemu in sigsuspend, its container $state"
        else
            status=hangs
        fi
        say "$row_name: podman: $status after $qemu_hang_ms ms"
    fi
    [[ -z $cid ]] || image_podman rm --force --time 0 "$cid" >/dev/null 2>&1 || true
    wait "$pid" || true
    [[ -n $status ]] || status=$(cat "$dir/podman.status")
    run_reading=$(reading "$status" "$dir/podman.err.seen" "$dir/podman.out" "")
}

# The row in `cell` as row row_name: program $1 alone, then image $2 (podman's name or id) of
# platform $3 (empty: this machine's) through podman.
image_row() {
    local program=$1 ref=$2 platform=$3 cid events run=(run --rm --network=none)
    row_dir=$(row_folder "$row_name")
    mkdir -p "$row_dir"
    mkfifo "$row_dir/fifo"
    alone_check "$row_name" "${cell[destination]}" "$program"
    run+=(--cidfile "$row_dir/cid")
    [[ -z $platform ]] || run+=(--platform "$platform")
    [[ ${cell[driver]} == default ]] || run+=(--log-driver="${cell[driver]}")
    events=$(wc -l <"$image_dir/events.log" 2>/dev/null) || events=0
    # A run the table says never ends is watched for as long as that takes to see.
    if [[ ${cell[podman.status]} == hangs ]]; then
        image_hang_reading "$ref" "$platform" "$row_dir"
    else
        destination_reading "${cell[destination]}" podman "$row_dir" "${image_podman_command[@]}" \
            "${run[@]}" "$ref"
    fi
    cid=$(image_created_since "$events")
    check_run "$row_name" podman "$run_reading" \
        "$(wanted_reading cell flush podman "$run_reading" "$cid")"
}

# The row in `cell` as its row for architecture $1, whose programs qemu CPU $2 runs, where it
# runs for it; image_row's arguments after $2.
image_line_row() {
    row_name=$(qemu_row_name "$1" "$2" driver)
    [[ -n $row_name ]] || return 0
    image_row "${@:3}"
}

# Every row of architecture line $1 (ARCH CPU PLATFORM) of the image in layout tar $2, or its
# rows skipped, saying why. This machine's program alone is the one under test, and its image
# the one loaded; the others' programs are their images' own.
image_arch_rows() {
    local arch cpu platform program=$program ref
    read -r arch cpu platform <<<"$1"
    image_arch_program "$1" "$2" "$program" || return 0
    ref=${image_ids[$arch]-}
    [[ $arch != "$image_native" ]] || ref=$image_loaded platform=
    # What qemu makes of the program depends on its version: the table has lines for each.
    qemu_arch_version "$arch" "$cpu" "$program" "$system_dir/image/table" || return 0
    table_each_row "$system_dir/image/table" image_line_row "$arch" "$cpu" "$program" "$ref" \
        "$platform"
}

# --- the image signed

image_signatures=$system_dir/image/signatures.table

# podman's version into podman_minor, said; the row "podman VERSION" fails where the table of
# signatures has no line for it, since podman words its refusals its own way in each version.
image_podman_version() {
    local version named
    version=$(image_podman version --format '{{.Client.Version}}')
    podman_minor=$(cut -d. -f1,2 <<<"$version")
    say "podman $version"
    named=$(table_each_row "$image_signatures" image_signature_names_version)
    [[ -n $named ]] ||
        fail_row "podman $podman_minor" \
            "the table of signatures has no line for this version of podman: measure its rows" \
            "and add them"
}

# Prints the row's name where its line names this podman's version.
image_signature_names_version() {
    ! podman_line_names "${cell[podman]}" || echo "${cell[served]}"
}

image_signature_name() {
    ! podman_line_runs "${cell[podman]}" || echo "signature: ${cell[served]}"
}

# Layout tar $1 pushed whole to the registry as NAME:TAG $2, signed by the key of GnuPG home $3
# whose fingerprint is $4, where given.
image_signed_push() {
    local sign=()
    [[ -z ${4-} ]] || sign=(--sign-by "$4")
    image_tool GNUPGHOME="${3-}" skopeo copy --quiet --all --preserve-digests \
        --dest-tls-verify=false "${sign[@]}" "oci-archive:$1" "docker://$registry/$2"
}

# The registry serving, under its own name, what each row of the table of signatures names,
# with skopeo signing to the lookaside folder that registries.d names for that registry; the
# policy for podman in $image_dir/signed.json, the image's digest and version in
# image_signed_digest and version.
image_signatures_served() {
    local tar=$1 key other lookaside=$image_dir/lookaside digest index
    signing_key "$image_dir/gnupg-key" "the image's key <image@example.org>" key
    signing_key "$image_dir/gnupg-other" "another key <other@example.org>" other
    registry_dir=$image_dir/signed-registry
    registry_start
    # registries.d is read from /etc/containers alone: the area's own there, in its namespace.
    mkdir -p "$image_dir/etc/registries.d"
    printf 'docker:\n  %s:\n    lookaside: file://%s\n    lookaside-staging: file://%s\n' \
        "$registry" "$lookaside" "$lookaside" >"$image_dir/etc/registries.d/hello.yaml"
    mount --bind "$image_dir/etc" /etc/containers
    gpg --batch --homedir "$image_dir/gnupg-key" --export "$key" >"$image_dir/key.gpg"
    jq -n --arg registry "$registry" --arg key "$image_dir/key.gpg" '{default: [{type: "reject"}],
        transports: {docker: {($registry): [{type: "signedBy", keyType: "GPGKeys",
        keyPath: $key}]}}}' >"$image_dir/signed.json"
    image_index_version "$tar"
    image_signed_digest=$index
    image_signed_push "$tar" "sig-signed:$version" "$image_dir/gnupg-key" "$key"
    image_signed_push "$tar" "sig-unsigned:$version"
    image_signed_push "$tar" "sig-other-key:$version" "$image_dir/gnupg-other" "$other"
    # Another image, of one file that is not the program, pushed under the signed image's tag;
    # the image's signature copied to where the other's would be.
    image_signed_push "$tar" "sig-swapped:$version" "$image_dir/gnupg-key" "$key"
    mkdir -p "$image_dir/other"
    echo 'not the program' >"$image_dir/other/hello"
    tar -C "$image_dir/other" -cf "$image_dir/other.tar" hello
    image_podman import --quiet "$image_dir/other.tar" "localhost/other:$version" >/dev/null
    image_podman push --quiet --tls-verify=false "localhost/other:$version" \
        "docker://$registry/sig-swapped:$version"
    digest=$(image_tool skopeo inspect --raw --tls-verify=false \
        "docker://$registry/sig-swapped:$version" | sha256sum | cut -c1-64)
    mkdir -p "$lookaside/sig-swapped@sha256=$digest"
    cp "$lookaside/sig-swapped@${image_signed_digest/:/=}/signature-1" \
        "$lookaside/sig-swapped@sha256=$digest/"
    signing_done "$image_dir/gnupg-key"
    signing_done "$image_dir/gnupg-other"
    say "skopeo pushed the image signed by $key, unsigned, and signed by $other; the image" \
        "under sig-swapped:$version is now sha256:$digest, with the image's signature"
}

# The row in `cell` of the table of signatures: podman pulls what the registry serves under the
# row's name, under the policy, and runs what it pulled; what it refuses it must not keep.
image_signature_row() {
    local name=${cell[served]} ref status=0 line want
    podman_line_runs "${cell[podman]}" || return 0
    ref=$registry/sig-$name:$version
    row_name="signature: $name"
    row_dir=$(row_folder "$row_name")
    mkdir -p "$row_dir"
    : >"$row_dir/stored"
    image_podman pull --quiet --tls-verify=false --signature-policy "$image_dir/signed.json" \
        "$ref" >/dev/null 2>"$row_dir/podman.err" || status=$?
    if ((status == 0)); then
        image_podman run --rm --network=none "$ref" >"$row_dir/stored" \
            2>"$row_dir/podman.err" || status=$?
        image_podman rmi --force "$ref" >/dev/null
    elif image_podman image exists "$ref"; then
        fail_row "$row_name" "podman refused $ref, but keeps it"
    fi
    line=$(tail -n 1 "$row_dir/podman.err")
    want=${cell[podman.error]//\{digest\}/$image_signed_digest}
    want=${want//\{ref\}/$ref}
    [[ $want != *… ]] || line=${line:0:${#want}-1}…
    check_run "$row_name" podman \
        "$(printf 'exit %s, "%s", stored %s' "$status" "$line" "$(quoted "$row_dir/stored")")" \
        "$(printf 'exit %s, "%s", stored "%s"' "${cell[podman.status]}" "$want" \
            "${cell[podman.stored]}")"
}

# Every row runs, or skips saying why; program $1, the build folder $2.
area_main() {
    local tar=$2/hello.oci.tar line
    program=$1
    image_rows_can_run "$tar" "podman, skopeo, runc, docker-registry, jq, gpg" podman skopeo \
        runc docker-registry jq gpg || return 0
    image_podman_setup "$PWD/podman"
    say "the program: $program; the image: $tar; podman's default log driver:" \
        "$(image_podman info --format '{{.Host.LogDriver}}')"
    image_round_trip "$tar"
    for line in "${image_arches[@]}"; do
        image_arch_rows "$line" "$tar" </dev/null
    done
    image_podman_version
    image_signatures_served "$tar"
    table_each_row "$image_signatures" image_signature_row
    registry_stop
    image_podman_end
}
