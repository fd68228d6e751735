# shellcheck shell=bash
# Sourced by tests/system/image/fixture.sh and .ci/image-check.sh: reading the image layout in
# a tar, as cmake/image.sh writes it, by digest.

# jq: the name of a platform object, os/architecture[/variant], as podman's --platform takes it.
image_jq_platform='def platform_name: [.os, .architecture, .variant // empty] | join("/");'

# The digest of the manifest for platform $2 (os/architecture[/variant]) in image index $1.
image_manifest_digest() {
    jq -r --arg p "$2" "$image_jq_platform"' .manifests[] |
        select(.platform | platform_name == $p) | .digest' <<<"$1"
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
