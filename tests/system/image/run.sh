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
# shellcheck source=tests/system/fixtures/signing.sh
. "$system_dir/fixtures/signing.sh"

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

# The major version of the qemu of each CPU, as image_qemu_major reads it once.
declare -A image_qemu_majors=()

# Does the table's row in `cell` run for architecture $1, whose programs qemu CPU $2 runs ("-": the
# kernel)? Its name for it goes in row_name. A line of a version of qemu runs where that
# version runs them, and every such line where none could be asked (its rows skip).
image_line_runs() {
    row_name="$1: ${cell[destination]}, ${cell[driver]}"
    case ${cell[destination]} in
    *" (native)") [[ $2 == - ]] ;;
    *" (qemu "*")")
        [[ $2 != - ]] || return 1
        [[ -z ${image_qemu_majors[$2]-} || ${cell[destination]} == *" (qemu ${image_qemu_majors[$2]})" ]]
        ;;
    esac
}

# The row in `cell` for architecture $1 (qemu CPU $2), printed where it runs for it.
image_line_name() {
    ! image_line_runs "$1" "$2" || echo "$row_name"
}

# The rows to run: each line of the table for each architecture it runs for, then each of the
# table of signatures.
area_rows() {
    local line arch cpu
    for line in "${image_arches[@]}"; do
        read -r arch cpu _ <<<"$line"
        table_each_row "$system_dir/image/table" image_line_name "$arch" "$cpu"
    done
    table_each_row "$image_signatures" image_signature_name
}

# The id of the last container created after line $1 of podman's events log: podman 5 removes
# a --rm container's cidfile with the container, so the log is where its id stays.
image_created_since() {
    tail -n +"$(($1 + 1))" "$image_dir/events.log" 2>/dev/null |
        jq -r 'select(.Type == "container" and .Status == "create") | .ID' | tail -n 1
}

# The row in `cell` as row row_name: program $1 alone, then image $2 (podman's name or id) of
# platform $3 (empty: this machine's) through podman.
image_row() {
    local program=$1 ref=$2 platform=$3 got cid events run=(run --rm --network=none)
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
        destination_reading "${cell[destination]}" podman "${image_podman_command[@]}" "${run[@]}" "$ref"
    fi
    cid=$(image_created_since "$events")
    check_run "$row_name" podman "$got" "$(wanted flush podman "$cid")"
}

# The row in `cell` as its row for architecture $1, whose programs qemu CPU $2 runs, where it
# runs for it; image_row's arguments after $2.
image_line_row() {
    image_line_runs "$1" "$2" || return 0
    image_row "${@:3}"
}

# Every row of architecture line $1 (ARCH CPU PLATFORM) of the image in layout tar $2, or its
# rows skipped, saying why. This machine's program alone is the one under test, and its image
# the one loaded; the others' programs are their images' own.
image_arch_rows() {
    local arch cpu platform program=$program ref qemu_major qemu_version
    read -r arch cpu platform <<<"$1"
    image_arch_program "$1" "$2" "$program" || return 0
    ref=${image_ids[$arch]-}
    [[ $arch != "$image_native" ]] || ref=$image_loaded platform=
    # What qemu makes of the program depends on its version: the table has lines for each.
    if [[ $cpu != - ]]; then
        image_qemu_major "$program" || { fail_row "$arch" "no version of its qemu"; return 0; }
        image_qemu_majors[$cpu]=$qemu_major
        say "$arch: $qemu_version"
        grep -qF "(qemu $qemu_major)" "$system_dir/image/table" || fail_row "$arch: qemu $qemu_major" \
            "the table has no line for this version of qemu: measure its rows and add them"
    fi
    table_each_row "$system_dir/image/table" image_line_row "$arch" "$cpu" "$program" "$ref" \
        "$platform"
}

# --- the image signed

image_signatures=$system_dir/image/signatures.table

image_signature_name() {
    echo "signature: ${cell[served]}"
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
    image_signatures_served "$tar"
    table_each_row "$image_signatures" image_signature_row
    registry_stop
    image_podman_end
}
