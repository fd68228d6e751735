# shellcheck shell=bash
# Sourced by tests/system/runtimes.sh and .ci/image-check.sh: reading the image layout in a
# tar, as cmake/image.sh writes it, by digest.

# jq: the name of a platform object, os/architecture[/variant], as podman's --platform takes it.
image_jq_platform='def platform_name: [.os, .architecture, .variant // empty] | join("/");'

# The digest of the manifest for platform $2 (os/architecture[/variant]) in image index $1.
image_manifest_digest() {
    jq -r --arg p "$2" "$image_jq_platform"' .manifests[] |
        select(.platform | platform_name == $p) | .digest' <<<"$1"
}

# The digest of the image index that layout tar $1's index.json names, and the release's version
# that index's annotations give, into variables index and version.
image_index_version() {
    index=$(tar -xOf "$1" index.json | jq -r '.manifests[0].digest')
    # shellcheck disable=SC2034 # the caller's
    version=$(image_blob "$1" "$index" | jq -r '.annotations["org.opencontainers.image.version"]')
}

# Blob $2 of layout tar $1 on standard output, after checking that its bytes have that digest.
image_blob() {
    local path=blobs/sha256/${2#sha256:}
    [[ $(tar -xOf "$1" "$path" | sha256sum) == "${2#sha256:}  -" ]] || {
        err "$path of $1 is missing or its bytes have another digest"
        return 1
    }
    tar -xOf "$1" "$path"
}

# Checks the manifest.json of layout tar $1, which Docker before 25 reads instead of the layout:
# one image, platform $2's of the index (os/architecture[/variant]), its config and layers the
# very blobs that platform's manifest names, tagged hello:VERSION as the index's reference name.
image_check_archive() {
    local index manifest want got
    index=$(tar -xOf "$1" index.json) || return
    manifest=$(image_blob "$1" "$(jq -r '.manifests[0].digest' <<<"$index")") || return
    manifest=$(image_blob "$1" "$(image_manifest_digest "$manifest" "$2")") || return
    want=$(jq -c --arg tag "$(jq -r '.manifests[0].annotations["org.opencontainers.image.ref.name"]' \
        <<<"$index")" 'def path: "blobs/sha256/" + (.digest | ltrimstr("sha256:"));
        [{Config: (.config | path), RepoTags: [$tag], Layers: [.layers[] | path]}]' <<<"$manifest")
    got=$(tar -xOf "$1" manifest.json 2>/dev/null) || { err "$1 has no manifest.json"; return 1; }
    got=$(jq -c . <<<"$got")
    [[ $got == "$want" ]] || {
        err "$1's manifest.json is $got, not $want"
        return 1
    }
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
