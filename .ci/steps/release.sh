# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the release step, which makes a release of this commit in one
# folder, build-ci/release, and the apt repository's indices and signatures, which the apt step also
# makes for its own variants of it. The folder holds:
#   hello-VERSION.tar.xz, .asc   the commit's source, and its detached signature
#   hello.oci.tar                the image of every architecture, named as the build names it
#   apt/                         the apt repository: pool/SUITE/ the .debs sbuild built for that
#                                Debian release, dists/SUITE/ its indices, Release, InRelease
#                                and Release.gpg
#   hello-release-key.asc        the public key that signed them
#   SHA256SUMS, .asc             the sums of the files above, and their signature
# Signed with the key HELLO_RELEASE_KEY names in the GnuPG home HELLO_RELEASE_GNUPGHOME; with
# neither set, with a key made for the run and thrown away after it, which is for tests alone.
# shellcheck source=.ci/steps/i386.sh
. .ci/steps/i386.sh
# shellcheck source=.ci/steps/crossbuild.sh
. .ci/steps/crossbuild.sh
# shellcheck source=.ci/steps/image.sh
. .ci/steps/image.sh
# shellcheck source=tests/shared/signing.sh
. tests/shared/signing.sh

release_dir="build-ci/release"
# The architectures of the repository's .debs, those of the package steps' builds: this
# machine's, i386 and the cross build's; and how long its Release is valid once signed.
release_arches=("$ci_arch" i386 "$crossbuild_arch")
release_valid_days=30
release_version=$(sed -n 's/^project(hello VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# Sets up the key that signs: the maintainer's where the settings name one, else the throwaway key
# in release_throwaway, made anew where $1 is "new" (the release step's) and kept for the apt step,
# whose test repositories it signs too. gpg signing with it goes in array release_gpg, its home in
# release_gnupg, its id in release_key_id.
release_throwaway=$PWD/build-ci/release-gnupg
setup_release_key() {
    local key=${HELLO_RELEASE_KEY-}
    release_gnupg=${HELLO_RELEASE_GNUPGHOME-}
    if [[ -z $release_gnupg$key ]]; then
        release_gnupg=$release_throwaway
        if [[ $1 == new ]]; then
            rm -rf "$release_gnupg"
            signing_key "$release_gnupg" "hello release, throwaway <hello@example.org>" key
            say "signing with $key, a key made for this run alone: set HELLO_RELEASE_GNUPGHOME" \
                "and HELLO_RELEASE_KEY to sign with yours"
        fi
        key=$(gpg --batch --homedir "$release_gnupg" --with-colons --list-secret-keys 2>/dev/null |
            awk -F: '$1 == "fpr" { print $10; exit }')
        [[ -n $key ]] || { err "$release_gnupg holds no key: run the release step first"; return 1; }
    elif [[ -z $release_gnupg || -z $key ]]; then
        err "HELLO_RELEASE_GNUPGHOME and HELLO_RELEASE_KEY name the signing key together"
        return 1
    elif [[ $1 == new ]]; then
        say "signing with $key of $release_gnupg"
    fi
    release_gpg=(gpg --batch --quiet --homedir "$release_gnupg" --local-user "$key")
    release_key_id=$key
}


# Makes the indices of suite $2 of apt repository $1 by apt-ftparchive from the .debs in its
# pool/$2: a Packages file for each architecture, and a Release dated now and valid for $3
# days after (before, if negative), unsigned.
make_apt_index() {
    local repo=$1 suite=$2 dists=$1/dists/$2 arch
    rm -rf "$dists"
    for arch in "${release_arches[@]}"; do
        mkdir -p "$dists/main/binary-$arch"
        (cd "$repo" && apt-ftparchive --arch "$arch" packages "pool/$suite") \
            >"$dists/main/binary-$arch/Packages"
        xz -k -T1 "$dists/main/binary-$arch/Packages"
    done
    (cd "$dists" && apt-ftparchive -o APT::FTPArchive::Release::Origin=hello \
        -o APT::FTPArchive::Release::Label=hello -o APT::FTPArchive::Release::Suite="$suite" \
        -o APT::FTPArchive::Release::Codename="$suite" \
        -o APT::FTPArchive::Release::Architectures="${release_arches[*]}" \
        -o APT::FTPArchive::Release::Components=main \
        -o APT::FTPArchive::Release::ValidTime=$(($3 * 86400)) release .) >"$dists/Release.new"
    mv "$dists/Release.new" "$dists/Release"
}

# Signs the Release of folder $1 (a suite's dists folder) with the gpg command after $1: inline
# as InRelease, detached as Release.gpg.
sign_apt_index() {
    local dists=$1
    shift
    rm -f "$dists/InRelease" "$dists/Release.gpg"
    "$@" --clearsign -o "$dists/InRelease" "$dists/Release"
    "$@" --armor --detach-sign -o "$dists/Release.gpg" "$dists/Release"
}

# Writes the source of tree $1's commit as hello-VERSION.tar.xz in folder $2: git archive's tar,
# whose dates are the commit's and whose modes are git's, so its bytes depend on the commit alone.
make_release_tarball() {
    git -C "$1" archive --format=tar --prefix="hello-$release_version/" HEAD |
        xz -T1 -6 >"$2/hello-$release_version.tar.xz"
}

# Builds the .debs of every release and architecture where the package steps' builds of this
# commit are missing; each build's folder goes in array release_builds.
build_release_debs() {
    local suite
    release_builds=()
    for suite in "${apt_releases[@]}"; do
        is_build_current "$suite-$ci_arch" || build_package "$suite"
        is_build_current "$suite-i386" || build_i386_release "$suite"
        is_build_current "$suite-$crossbuild_arch-cross" || crossbuild_build "$suite"
        release_builds+=("$sbuild_kept/$suite-$ci_arch" "$sbuild_kept/$suite-i386"
            "$sbuild_kept/$suite-$crossbuild_arch-cross")
    done
}

# The release of this commit in folder $1 (made anew), signed with release_gpg.
release_make() {
    local dir=$1 build suite repo=$1/apt file
    rm -rf "$dir"
    mkdir -p "$dir"
    make_release_tarball . "$dir"
    cp build/hello.oci.tar "$dir/hello.oci.tar"
    for build in "${release_builds[@]}"; do
        suite=${build##*/} suite=${suite%%-*}
        mkdir -p "$repo/pool/$suite"
        cp "$build"/hello-strict_*.deb "$repo/pool/$suite/"
    done
    for suite in "${apt_releases[@]}"; do
        make_apt_index "$repo" "$suite" "$release_valid_days"
        sign_apt_index "$repo/dists/$suite" "${release_gpg[@]}"
    done
    # That key alone, however many the home holds.
    "${release_gpg[@]}" --armor --export "$release_key_id" >"$dir/hello-release-key.asc"
    (cd "$dir" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum) \
        >"$ci_work/SHA256SUMS"
    mv "$ci_work/SHA256SUMS" "$dir/SHA256SUMS"
    for file in "$dir/hello-$release_version.tar.xz" "$dir/SHA256SUMS"; do
        "${release_gpg[@]}" --armor --detach-sign -o "$file.asc" "$file"
    done
}

# Folder $1 is a whole release of this commit, as a user checks one: each signature good by
# the key it carries, each sum right, a .deb for each release and architecture of this version,
# the image this tree's, and the tarball the same bytes as a fresh clone's (work folder $2).
release_check() {
    local dir=$1 work=$2 suite arch deb pair signed
    gpg --batch --quiet --dearmor <"$dir/hello-release-key.asc" >"$work/key.gpg"
    # Each signature, and the file it signs where it is detached.
    signed=("hello-$release_version.tar.xz.asc hello-$release_version.tar.xz"
        "SHA256SUMS.asc SHA256SUMS")
    for suite in "${apt_releases[@]}"; do
        signed+=("apt/dists/$suite/InRelease" "apt/dists/$suite/Release.gpg apt/dists/$suite/Release")
    done
    for pair in "${signed[@]}"; do
        read -ra pair <<<"$pair"
        (cd "$dir" && gpgv --quiet --keyring "$work/key.gpg" "${pair[@]}") 2>"$work/gpgv.log" || {
            cat "$work/gpgv.log" >&2
            err "$dir/${pair[0]} is not a good signature by hello-release-key.asc"
            return 1
        }
    done
    (cd "$dir" && sha256sum --quiet --strict -c SHA256SUMS)
    for suite in "${apt_releases[@]}"; do
        for arch in "${release_arches[@]}"; do
            deb=$dir/apt/pool/$suite/hello-strict_${release_version}_$arch.deb
            [[ $(dpkg-deb -f "$deb" Architecture Version 2>/dev/null) == \
                "Architecture: $arch"$'\n'"Version: $release_version" ]] || {
                err "the release lacks the $suite $arch .deb of version $release_version"
                return 1
            }
        done
    done
    cmp "$dir/hello.oci.tar" build/hello.oci.tar
    git clone --quiet . "$work/clone"
    make_release_tarball "$work/clone" "$work"
    cmp "$dir/hello-$release_version.tar.xz" "$work/hello-$release_version.tar.xz" >&2 || {
        err "a fresh clone's tarball differs from the release's"
        return 1
    }
    say "$dir: $(sed 's/^[0-9a-f]* *//' "$dir/SHA256SUMS" | grep -vc '^apt/dists/') files and" \
        "the repository's indices, each sum right, signed; the tarball, sha256" \
        "$(sha256sum <"$dir/hello-$release_version.tar.xz" | cut -c1-16)…, the same bytes from a" \
        "fresh clone"
}

# Makes the release of this commit in build-ci/release, from the .debs and the image the steps
# before built (made here where they did not), checked; stamped with the commit once checked.
build_release() {
    local work
    is_stamped_current "$release_dir" "$release_dir.commit" "the release" && return
    if [[ $(printf '%s\n' "${release_arches[@]}" | sort -u | wc -l) != "${#release_arches[@]}" ]]
    then
        err "the release's architectures, ${release_arches[*]}, name one twice: one build" \
            "would overwrite another's .deb"
        return 1
    fi
    install_release_tools
    build_release_debs
    image_install
    run_logged "$ci_work/image.log" build_image_target "$PWD" -DHELLO_IMAGE_CROSS_TREES="$PWD/$cross_root"
    setup_release_key new
    rm -f "$release_dir.commit"
    release_make "$release_dir"
    signing_done "$release_gnupg"
    make_work_folder work hello-release
    release_check "$release_dir" "$work"
    stamp_commit "$release_dir.commit"
}

# What the release and its checks run beyond the install step's: apt-ftparchive, gpg and its
# agent, gpgv, xz; a minimal Debian 13 has none of them.
install_release_tools() {
    install_missing apt-utils gnupg gpg gpg-agent gpgv xz-utils
}

step_release() {
    rm -f "$release_dir.commit"
    build_release
}
