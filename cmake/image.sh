#!/usr/bin/env bash
# Writes BUILD/hello.oci.tar, an OCI image layout in a tar: an image index with one image per
# architecture, each one layer holding only /hello, the static program; and beside it, for each
# architecture, BUILD/hello-ARCH.spdx.json naming the Debian sources of the static libraries
# linked into it (docs/container.md). Run by the image target (cmake/image.cmake):
#   image.sh SOURCE BUILD PROGRAM [CROSS-TREES]
# PROGRAM is this machine's static program, built in BUILD. With HELLO_IMAGE_ARCHITECTURES set
# to "native" the image holds that one alone, and needs no cross compiler; with "all" (the
# default), every architecture of cmake/toolchains/. The other architectures' come from
# CROSS-TREES/ARCH-static where such a build tree is there (the cross CI step's), else from
# trees of the image's own, BUILD/image/ARCH, configured with cmake/toolchains/ARCH.cmake;
# cmake/toolchains/facts.sh holds that rule and each architecture's facts.
set -euo pipefail
source=$1 build=$2 native=$3 cross_trees=${4-} architectures=${HELLO_IMAGE_ARCHITECTURES:-all}

# Nothing of the caller's may reach the bytes: words, time zone, file modes, make's job server.
export LC_ALL=C TZ=UTC
unset LANGUAGE MAKEFLAGS MFLAGS MAKELEVEL
umask 022

fail() {
    printf 'image: %s\n' "$*" >&2
    exit 1
}

[[ $architectures == all || $architectures == native ]] ||
    fail "HELLO_IMAGE_ARCHITECTURES is '$architectures', not all or native"
for tool in jq tar gzip sha256sum sha1sum readelf; do
    command -v "$tool" >/dev/null || fail "$tool is missing (Debian: jq, tar, gzip, coreutils, binutils)"
done

# The release: its version and date, from the first entry of debian/changelog.
version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$source/debian/changelog")
epoch=$(date -d "$(sed -n '0,/^ -- /s/^ -- .*>  //p' "$source/debian/changelog")" +%s)
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
[[ -n $version && -n $epoch ]] || fail "no version or date in $source/debian/changelog"
home=$(sed -n 's/^Source: //p' "$source/debian/copyright")
copyright=$(sed -n '0,/^Copyright: /s/^Copyright: //p' "$source/debian/copyright")
revision=$(git -C "$source" rev-parse HEAD 2>/dev/null) || revision=
# For the purls of the libraries' sources: the release they were installed from.
distro=$(. /etc/os-release && echo "${ID-}-${VERSION_ID-}")

# Every architecture's facts (cmake/toolchains/facts.sh): the OCI platform and readelf's
# machine of each, the tree its program comes from and the program; every cross compiler
# missing is named at once, by its package.
facts=$source/cmake/toolchains/facts.sh
lines=$("$facts" arch triple googletest platform machine)
declare -A trees=() programs=() platforms=() machines=()
arches=() cross=() missing=() native_arch=
while read -r arch triple googletest platform machine; do
    [[ $googletest == native || $architectures == all ]] || continue
    arches+=("$arch")
    platforms[$arch]=$platform machines[$arch]=$machine
    trees[$arch]=$("$facts" tree "$arch" "$build" "$cross_trees")
    programs[$arch]=${trees[$arch]}/app/hello
    if [[ $googletest == native ]]; then
        programs[$arch]=$native native_arch=$arch
        continue
    fi
    cross+=("$arch")
    command -v "$triple-g++" >/dev/null || missing+=("g++-$triple")
done <<<"$lines"
((${#missing[@]} == 0)) || fail "no cross compiler for every architecture; apt-get install" \
    "${missing[*]}; or configure with -DHELLO_IMAGE_ARCHITECTURES=native for an image of this" \
    "machine's architecture alone"

# Builds the program of architecture $1 in its tree, configuring the tree first if it is the
# image's own, with the options of the cross CI step and no tests, and none of the caller's
# compiler flags: such a tree builds the same bytes as that step's.
build_program() {
    local tree=${trees[$1]}
    if [[ ! -e $tree/CMakeCache.txt ]]; then
        env -u CXXFLAGS -u LDFLAGS -u CXX cmake -S "$source" -B "$tree" \
            --toolchain "$source/cmake/toolchains/$1.cmake" -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DHELLO_STATIC=ON -DBUILD_TESTING=OFF
    fi
    grep -qx 'HELLO_STATIC:BOOL=ON' "$tree/CMakeCache.txt" || fail "$tree is not a static build"
    cmake --build "$tree" --target hello --parallel 2
}

# Half as many builds at once as there are cores (nproc heeds taskset), at least one, each two
# wide: much of a build is serial (configure, link), and CI builds two images at once.
builders=$(($(nproc) / 2))
((builders > 0)) || builders=1
mkdir -p "$build/image"
declare -A building=() status=()
# Waits for one of the builds in `building` (process => architecture) to end.
built() {
    local pid code=0
    wait -n -p pid "${!building[@]}" || code=$?
    status[${building[$pid]}]=$code
    unset "building[$pid]"
}
for arch in "${cross[@]}"; do
    ((${#building[@]} < builders)) || built
    build_program "$arch" >"$build/image/$arch.log" 2>&1 &
    building[$!]=$arch
done
while ((${#building[@]})); do built; done
failed=0
for arch in "${cross[@]}"; do
    ((status[$arch] == 0)) && continue
    tail -n 40 "$build/image/$arch.log" >&2
    echo "image: building ${trees[$arch]} failed; its log: $build/image/$arch.log" >&2
    failed=1
done
((failed == 0)) || exit 1

layout=$build/image/layout
rm -rf "$layout"
mkdir -p "$layout/blobs/sha256"

# Stores the file $1 as a blob, and names its descriptor (media type $2) in variable $3.
index=''
blob() {
    local digest size
    digest=$(sha256sum "$1" | cut -d' ' -f1)
    size=$(stat -c %s "$1")
    mv "$1" "$layout/blobs/sha256/$digest"
    printf -v "$3" '{"mediaType":"%s","digest":"sha256:%s","size":%s}' "$2" "$digest" "$size"
}

# What each image and the index say of themselves.
annotations=$(jq -cn --arg created "$created" --arg version "$version" --arg revision "$revision" \
    --arg home "$home" '{
        "org.opencontainers.image.created": $created,
        "org.opencontainers.image.version": $version,
        "org.opencontainers.image.licenses": "MIT",
        "org.opencontainers.image.title": "hello",
        "org.opencontainers.image.description":
            "Writes Hello and a line feed; exits 1 with a message when that line was lost",
        "org.opencontainers.image.url": $home,
        "org.opencontainers.image.source": $home}
    + if $revision == "" then {} else {"org.opencontainers.image.revision": $revision} end')

# The SPDX document of the program $2 of architecture $1, built with compiler $3: the static
# libraries' sources as the package's Built-Using names them (debian/static-sources).
spdx() {
    local sha256 sha1 sources
    sha256=$(sha256sum "$2" | cut -d' ' -f1)
    sha1=$(sha1sum "$2" | cut -d' ' -f1)
    sources=$(CXX=$3 "$source/debian/static-sources") || fail "no sources found for $3's libraries"
    jq -n --arg arch "$1" --arg sha256 "$sha256" --arg sha1 "$sha1" --arg sources "$sources" \
        --arg version "$version" --arg created "$created" --arg home "$home" \
        --arg copyright "$copyright" --arg distro "$distro" '
        ($sources | split(", ") | map(capture("^(?<name>[^ ]+) \\(= (?<version>[^)]+)\\)$")))
            as $libraries
        | {
            spdxVersion: "SPDX-2.3",
            dataLicense: "CC0-1.0",
            SPDXID: "SPDXRef-DOCUMENT",
            name: "hello \($version) \($arch)",
            documentNamespace: "\($home)/spdx/hello-\($version)-\($arch)-\($sha256)",
            creationInfo: {created: $created, creators: ["Tool: hello-cmake-image.sh"]},
            packages: ([{
                SPDXID: "SPDXRef-Package-hello", name: "hello", versionInfo: $version,
                downloadLocation: $home, filesAnalyzed: false, primaryPackagePurpose: "APPLICATION",
                licenseConcluded: "MIT", licenseDeclared: "MIT", copyrightText: $copyright
            }] + ($libraries | map({
                SPDXID: "SPDXRef-Package-deb-\(.name)", name: .name, versionInfo: .version,
                supplier: "Organization: Debian", downloadLocation: "NOASSERTION",
                filesAnalyzed: false, primaryPackagePurpose: "LIBRARY",
                sourceInfo: "Debian source package of static libraries linked into /hello",
                licenseConcluded: "NOASSERTION", licenseDeclared: "NOASSERTION",
                copyrightText: "NOASSERTION",
                externalRefs: [{referenceCategory: "PACKAGE-MANAGER", referenceType: "purl",
                    referenceLocator: "pkg:deb/debian/\(.name)@\(.version | gsub("\\+"; "%2B"))?arch=source&distro=\($distro)"}]
            }))),
            files: [{
                SPDXID: "SPDXRef-File-hello", fileName: "./hello", fileTypes: ["BINARY"],
                checksums: [{algorithm: "SHA1", checksumValue: $sha1},
                            {algorithm: "SHA256", checksumValue: $sha256}],
                licenseConcluded: "MIT", copyrightText: $copyright
            }],
            relationships: ([
                {spdxElementId: "SPDXRef-DOCUMENT", relationshipType: "DESCRIBES",
                 relatedSpdxElement: "SPDXRef-Package-hello"},
                {spdxElementId: "SPDXRef-Package-hello", relationshipType: "CONTAINS",
                 relatedSpdxElement: "SPDXRef-File-hello"}
            ] + ($libraries | map({spdxElementId: "SPDXRef-File-hello",
                relationshipType: "STATIC_LINK", relatedSpdxElement: "SPDXRef-Package-deb-\(.name)"})))
        }' >"$build/hello-$1.spdx.json.new"
    mv "$build/hello-$1.spdx.json.new" "$build/hello-$1.spdx.json"
}

# The compiler that built tree $1, as CMake found it.
compiler() {
    local found
    found=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$1"/CMakeFiles/*/CMakeCXXCompiler.cmake)
    [[ -n $found && $found != *$'\n'* ]] || fail "no one C++ compiler found for $1"
    echo "$found"
}

# The image of architecture $1 from program $2, built in tree $3; its manifest's descriptor,
# with its platform, is added to array `manifests`.
image() {
    local arch=$1 program=$2 os os_arch variant machine=${machines[$1]} stage layer config
    local manifest diff_id cxx
    cxx=$(compiler "$3")
    IFS=/ read -r os os_arch variant <<<"${platforms[$arch]}"
    readelf -lW "$program" | grep -q INTERP && fail "$program is not static"
    readelf -hW "$program" | grep -qx " *Machine: *$machine" || fail "$program is not for $machine"
    stage=$build/image/stage-$arch
    rm -rf "$stage"
    mkdir -p "$stage"
    cp "$program" "$stage/hello"
    tar --create --file="$stage/layer.tar" --directory="$stage" --format=gnu --numeric-owner \
        --owner=0 --group=0 --mode=0755 --mtime="@$epoch" hello
    diff_id=sha256:$(sha256sum "$stage/layer.tar" | cut -d' ' -f1)
    gzip -9n "$stage/layer.tar"
    blob "$stage/layer.tar.gz" application/vnd.oci.image.layer.v1.tar+gzip layer
    jq -cn --arg os "$os" --arg arch "$os_arch" --arg variant "$variant" --arg diff_id "$diff_id" \
        --arg created "$created" --argjson labels "$annotations" '{
            created: $created, architecture: $arch, os: $os,
            config: {Entrypoint: ["/hello"], Labels: $labels},
            rootfs: {type: "layers", diff_ids: [$diff_id]}}
        + if $variant == "" then {} else {variant: $variant} end' >"$stage/config.json"
    blob "$stage/config.json" application/vnd.oci.image.config.v1+json config
    jq -cn --argjson config "$config" --argjson layer "$layer" --argjson annotations "$annotations" '{
        schemaVersion: 2, mediaType: "application/vnd.oci.image.manifest.v1+json",
        config: $config, layers: [$layer], annotations: $annotations}' >"$stage/manifest.json"
    blob "$stage/manifest.json" application/vnd.oci.image.manifest.v1+json manifest
    manifests+=("$(jq -c --arg os "$os" --arg arch "$os_arch" --arg variant "$variant" '. + {
        platform: ({architecture: $arch, os: $os}
         + if $variant == "" then {} else {variant: $variant} end)}' <<<"$manifest")")
    # This machine's image, as Docker's own archive lists it too (below).
    [[ $arch != "$native_arch" ]] || archive=$(jq -cn --arg tag "hello:$version" \
        --argjson config "$config" --argjson layer "$layer" '
        def path: "blobs/sha256/" + (.digest | ltrimstr("sha256:"));
        [{Config: ($config | path), RepoTags: [$tag], Layers: [$layer | path]}]')
    spdx "$arch" "$program" "$cxx"
    rm -rf "$stage"
}

manifests=() archive=''
for arch in "${arches[@]}"; do
    image "$arch" "${programs[$arch]}" "${trees[$arch]}"
done

printf '%s\n' "${manifests[@]}" | jq -cs --argjson annotations "$annotations" '{
    schemaVersion: 2, mediaType: "application/vnd.oci.image.index.v1+json",
    manifests: ., annotations: $annotations}' >"$layout/index.tmp"
blob "$layout/index.tmp" application/vnd.oci.image.index.v1+json index
jq -cn --argjson index "$index" --arg version "$version" '{
    schemaVersion: 2, mediaType: "application/vnd.oci.image.index.v1+json",
    manifests: [$index + {annotations: {"org.opencontainers.image.ref.name": "hello:\($version)"}}]}' \
    >"$layout/index.json"
printf '{"imageLayoutVersion":"1.0.0"}\n' >"$layout/oci-layout"
# Docker before 25 reads only manifest.json, Docker's own archive format; its paths are the
# layout's blobs, so the tar is both.
[[ -n $archive ]] || fail "no image of this machine's architecture for manifest.json"
printf '%s\n' "$archive" >"$layout/manifest.json"

tar --create --file="$build/hello.oci.tar.new" --directory="$layout" --format=gnu --sort=name \
    --numeric-owner --owner=0 --group=0 --mode=a=rX,u+w --mtime="@$epoch" \
    oci-layout index.json manifest.json blobs
mv "$build/hello.oci.tar.new" "$build/hello.oci.tar"
rm -rf "$layout"
echo "image: $build/hello.oci.tar: hello $version for ${arches[*]}"
