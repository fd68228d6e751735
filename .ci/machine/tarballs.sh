# shellcheck shell=bash
# Sourced by the package step files: the unprivileged user sbuild builds as, and the chroot
# tarballs that the package steps start from, kept between runs.
# shellcheck source=.ci/machine/chroot.sh
. .ci/machine/chroot.sh

# The user sbuild runs as, whose subordinate ids own the files in its chroots.
sbuild_user=hello-ci
# One tarball per release, architecture and variant (mmdebstrap's), made again once a week old
# so that a build does not start from packages the archive has long replaced.
ci_tarballs=/var/cache/hello-ci/tarballs
ci_tarball_days=7

# Installs sbuild and what its unshare mode runs; makes the build user where it is missing, and
# gives it 65536 subordinate uids and gids past the highest range handed out, where it has none;
# one step at a time.
sbuild_user_setup() {
    install_missing sbuild uidmap iproute2
    run_locked sbuild-user make_sbuild_user
}
make_sbuild_user() {
    local file start
    id -u "$sbuild_user" >/dev/null 2>&1 || useradd --system --user-group \
        --home-dir /nonexistent --shell /usr/sbin/nologin "$sbuild_user"
    for file in /etc/subuid /etc/subgid; do
        touch "$file"
        grep -q "^$sbuild_user:" "$file" && continue
        start=$(awk -F: 'BEGIN { end = 100000 } $2 + $3 > end { end = $2 + $3 }
            END { print end }' "$file")
        echo "$sbuild_user:$start:65536" >>"$file"
    done
}

# Makes file $1 with the command after it, which is given the path to write first, where the
# file is missing or older than ci_tarball_days. One run makes it at a time, under a lock, in a
# work folder, and copies it in under another name that is renamed only once whole: a run that
# was stopped never leaves a file a later one trusts.
make_cached() {
    local path=$1 name=${1##*/} work lock start=$SECONDS
    mkdir -p "${path%/*}"
    take_lock "$path.lock" lock || return
    if [[ -z $(find "$path" -mtime -"$ci_tarball_days" 2>/dev/null) ]]; then
        make_work_folder work "hello-$name"
        "$2" "$work/$name" "${@:3}"
        cp "$work/$name" "$path.new"
        mv -f "$path.new" "$path"
        say "$name made in $((SECONDS - start)) s"
    fi
    exec {lock}>&-
}

# Tarball $1 of release $2, variant $3, with the packages after $3.
tarball_make() {
    chroot_variant=$3 make_chroot "$2" "$1" "${@:4}"
}

# Names in variable $1 the gzipped tarball of release $2, variant $3, for architecture
# $chroot_arch (else this machine's), with the packages after $3, made first where it is
# missing or stale.
get_tarball() {
    local suite=$2 variant=$3 name
    name=$suite-${chroot_arch:-$ci_arch}-$variant
    # A tarball for each list of packages, named by the list's hash.
    (($# == 3)) || name+=-$(printf '%s\n' "${@:4}" | sha256sum | cut -c1-12)
    make_cached "$ci_tarballs/$name.tgz" tarball_make "$suite" "$variant" "${@:4}"
    printf -v "$1" %s "$ci_tarballs/$name.tgz"
}
