# shellcheck shell=bash
# Sourced by .ci/steps/image.sh: the checks of the image layout and of the SPDX documents beside it,
# each against what the build really used rather than what cmake/image.sh says.
# shellcheck source=.ci/steps/cross.sh
. .ci/steps/cross.sh
# shellcheck source=.ci/machine/sbuild.sh
. .ci/machine/sbuild.sh
# shellcheck source=tests/shared/image-layout.sh
. tests/shared/image-layout.sh

# Each Debian architecture and the OCI platform its image must have, ARCH=PLATFORM, in the
# index's order.
image_facts=$(cmake/toolchains/facts.sh arch platform | awk '{ print $1 "=" $2 }')
mapfile -t image_platforms <<<"$image_facts"

# The program of architecture $1 that the image must hold, as the image target takes it with
# build-cross as its cross trees: this tree's, or the one the cross step built and tested where
# build-cross has it, else the image target's own.
image_program() {
    local tree
    tree=$(cmake/toolchains/facts.sh tree "$1" build "$cross_root") || return
    echo "$tree/app/hello"
}

# Layout tar $1 as skopeo reads it: the index that index.json names, listing every platform of
# image_platforms and no other, each an image of one layer holding /hello, the program as built,
# with its entry point and the release's annotations.
image_check_layout() {
    local tar=$1 index raw platforms entry arch want manifest config layer listing version date
    local revision expected native
    skopeo inspect --raw "oci-archive:$tar" >"$ci_work/index.raw"
    raw=$(<"$ci_work/index.raw")
    index=$(image_layout_index "$tar")
    [[ $(sha256sum <"$ci_work/index.raw") == "${index#sha256:}  -" ]] || {
        err "skopeo reads another index than index.json names ($index)"
        return 1
    }
    platforms=$(jq -r "$image_jq_platform"' .manifests[].platform | platform_name' <<<"$raw" |
        tr '\n' ' ')
    expected=$(printf '%s ' "${image_platforms[@]#*=}")
    [[ $platforms == "$expected" ]] || {
        err "the index lists the platforms $platforms rather than $expected"
        return 1
    }
    version=$(dpkg-parsechangelog -SVersion)
    date=$(date -u -d "@$(dpkg-parsechangelog -STimestamp)" +%Y-%m-%dT%H:%M:%SZ)
    revision=$(git rev-parse HEAD)
    for entry in "${image_platforms[@]}"; do
        arch=${entry%%=*} want=${entry#*=}
        manifest=$(image_blob "$tar" "$(image_manifest_digest "$raw" "$want")") || return 1
        config=$(image_blob "$tar" "$(jq -r .config.digest <<<"$manifest")") || return 1
        layer=$(jq -r '.layers | if length == 1 then .[0].digest else "several" end' <<<"$manifest")
        # One file, /hello, 0755 and 0:0, of the release's date; the program byte for byte.
        listing=$(image_blob "$tar" "$layer" | TZ=UTC tar -tvz --numeric-owner |
            awk '{ print $1, $2, $4, $5, $6 }')
        [[ $listing == "-rwxr-xr-x 0/0 ${date:0:10} ${date:11:5} hello" ]] || {
            err "$arch: the layer holds '$listing', not one /hello 0755 0:0 of $date"
            return 1
        }
        image_blob "$tar" "$layer" | tar -xzO hello | cmp - "$(image_program "$arch")" >&2 || {
            err "$arch: /hello is not $(image_program "$arch")"
            return 1
        }
        if ! jq -e --arg v "$version" --arg d "$date" --arg r "$revision" '
            .annotations["org.opencontainers.image.version"] == $v and
            .annotations["org.opencontainers.image.created"] == $d and
            .annotations["org.opencontainers.image.revision"] == $r and
            .annotations["org.opencontainers.image.licenses"] == "MIT"' <<<"$manifest" >/dev/null ||
            ! jq -e --arg d "$date" '.config.Entrypoint == ["/hello"] and .created == $d and
                .config.Cmd == null' <<<"$config" >/dev/null; then
            err "$arch: the manifest's annotations or the config are not as they must be:"
            printf '%s\n%s\n' "$manifest" "$config" >&2
            return 1
        fi
    done
    native=$(cmake/toolchains/facts.sh native platform)
    image_check_archive "$tar" "$native" || return 1
    say "$tar: the index ($index) lists ${platforms% }, each one layer of /hello" \
        "(0755, 0:0, $date), the program as built, Entrypoint [\"/hello\"], version $version," \
        "revision $revision, licence MIT; manifest.json names the $native image"
}

# The SPDX document of each architecture: the program's SHA-256, and as the static libraries'
# sources exactly those that dpkg-query gives for the C library's and the C++ runtime's
# development packages of that architecture's compiler (package.sh holds Built-Using to the
# same).
image_check_spdx() {
    local entry arch doc program triple sources expected cxx suffix native
    native=$(cmake/toolchains/facts.sh native arch)
    for entry in "${image_platforms[@]}"; do
        arch=${entry%%=*} doc=build/hello-$arch.spdx.json program=$(image_program "$arch")
        cxx=g++ suffix=
        if [[ $arch != "$native" ]]; then
            triple=$(cross_target "$arch" triple)
            cxx=$triple-g++ suffix=-$arch-cross
        fi
        expected=$(bash -c "$(sbuild_linked_command "$cxx" "$suffix")" | sed 's/^static-lib //' | LC_ALL=C sort -u)
        sources=$(jq -r '.packages[] | select(.SPDXID != "SPDXRef-Package-hello") |
            "\(.name) (= \(.versionInfo))"' "$doc" | LC_ALL=C sort)
        jq -e --arg sha "$(sha256sum <"$program" | cut -c1-64)" '.spdxVersion == "SPDX-2.3" and
            .dataLicense == "CC0-1.0" and (.files | length) == 1 and
            (.files[0].checksums | any(.algorithm == "SHA256" and .checksumValue == $sha)) and
            (.files[0].checksums | any(.algorithm == "SHA1")) and
            ([.relationships[] | select(.relationshipType == "STATIC_LINK")] | length)
                == ([.packages[]] | length) - 1' "$doc" >/dev/null || {
            err "$doc is not an SPDX 2.3 document of $program with a relationship for each library"
            return 1
        }
        [[ -n $expected && $sources == "$expected" ]] || {
            err "$doc names ${sources//$'\n'/, }; $cxx linked ${expected//$'\n'/, }"
            return 1
        }
        say "$doc: $program's SHA-256, linked with ${sources//$'\n'/, }"
    done
}
