# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the apt step. The release's apt repository
# (.ci/steps/release.sh) served by lighttpd on port 80 of a network namespace of the step's
# own, where fresh chroots of each Debian release reach it and nothing else. In each,
# hello-strict is installed as a user installs it, run, upgraded to a next version and purged;
# then every tampered repository of .ci/steps/apt-tampers.table is refused, with nothing
# installed.
# shellcheck source=.ci/steps/release.sh
. .ci/steps/release.sh
# shellcheck source=tests/shared/table.sh
. tests/shared/table.sh
# shellcheck source=tests/shared/servers.sh
. tests/shared/servers.sh
# shellcheck source=tests/shared/netns.sh
. tests/shared/netns.sh

# The tampered repositories, a row each (its comments say what each column holds).
apt_tampers=.ci/steps/apt-tampers.table

# What step_apt sets for the functions below: the release's repository, the folder lighttpd
# serves (a copy of it, tampered with or not), gpg signing with a key other than the
# release's, and the log that apt_get_in writes, each row's or cycle's.
apt_release=
apt_www=
apt_other_gpg=()
apt_log=

# A line of the Release changed, in both of its signed forms.
apt_tamper_release-changed() {
    sed -i 's/^Label: hello$/Label: hello, changed/' "$1/dists/$2/Release" "$1/dists/$2/InRelease"
}

# This machine's .deb in the pool replaced by one of the same size with a byte changed.
apt_tamper_deb-swapped() {
    local deb=$1/pool/$2/hello-strict_${release_version}_$ci_arch.deb at byte
    at=$(($(stat -c %s "$deb") - 100))
    byte=$(od -An -tx1 -j "$at" -N1 "$deb" | tr -d ' ')
    if [[ $byte == 58 ]]; then byte=Y; else byte=X; fi
    printf %s "$byte" | dd of="$deb" bs=1 seek="$at" conv=notrunc status=none
}

apt_tamper_unsigned() {
    rm "$1/dists/$2/InRelease" "$1/dists/$2/Release.gpg"
}

# Signed by the release's key, but dated so that it is no longer valid.
apt_tamper_expired() {
    make_apt_index "$1" "$2" -10
    sign_apt_index "$1/dists/$2" "${release_gpg[@]}"
}

apt_tamper_other-key() {
    sign_apt_index "$1/dists/$2" "${apt_other_gpg[@]}"
}

# The network namespace the server and the chroots share, bound on file $1/netns, with its
# loopback up; chroot_run enters it.
apt_net_start() {
    netns_make "$1/netns"
    chroot_wrap=(nsenter --net="$1/netns")
}

# lighttpd serving folder $1 at http://127.0.0.1/ in the namespace, its settings and log in
# folder $2; its process id in apt_server, once it answers.
apt_server=
apt_server_start() {
    cat >"$2/lighttpd.conf" <<EOF
server.document-root = "$1"
server.bind = "127.0.0.1"
server.port = 80
server.errorlog = "$2/lighttpd.log"
# Each variant of the repository replaces files under the same names: no cached stat.
server.stat-cache-engine = "disable"
mimetype.assign = ("" => "application/octet-stream")
EOF
    start_server apt_server "$2/lighttpd.out" "${chroot_wrap[@]}" lighttpd -D -f "$2/lighttpd.conf"
    if ! await_server "$apt_server" 5 "${chroot_wrap[@]}" bash -c 'exec 2>/dev/null 3<>/dev/tcp/127.0.0.1/80'
    then
        cat "$2"/lighttpd.* >&2
        err "lighttpd did not start"
        return 1
    fi
}

# Folder $1 served as it is made from the release's repository: its pool and indices copied,
# with nothing else.
apt_serve() {
    rm -rf "$apt_www"
    cp -a "$1" "$apt_www"
}

# Sets chroot $1 of release $2 as the README has a user set it: the release's key where its
# sources file's Signed-By names, and that file, with the address where the step serves the
# release and with release $2, the only source apt has.
set_apt_user_sources() {
    local sources key
    sources=$(readme_block "<!-- CI serves the release")
    key=$(sed -n 's/^Signed-By: //p' <<<"$sources")
    if [[ $key != /etc/apt/keyrings/* ]] || ! grep -q '^URIs: ' <<<"$sources" ||
        ! grep -q '^Suites: ' <<<"$sources"; then
        err "the README's sources file names no URIs, Suites or key in /etc/apt/keyrings:" \
            "'$sources'"
        return 1
    fi
    rm -f "$1/etc/apt/sources.list" "$1"/etc/apt/sources.list.d/*
    install -d "$1/etc/apt/keyrings"
    cp "$release_dir/hello-release-key.asc" "$1$key"
    sed "s|^URIs: .*|URIs: http://127.0.0.1/|; s|^Suites: .*|Suites: $2|" <<<"$sources" \
        >"$1/etc/apt/sources.list.d/hello-strict.sources"
}

# The files of chroot $1 that a package's install and purge may touch, but apt's lists, caches,
# logs and dpkg's own records of what it did; a line each, with its type and mode.
apt_files() {
    (cd "$1" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./tmp \
        -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \
        -o -path ./var/lib/dpkg \) -prune -o -printf '%y %m %p\n' | LC_ALL=C sort)
}

# apt-get with the arguments after $1 in chroot $1, its output in log $apt_log; its status.
apt_get_in() {
    local root=$1
    shift
    chroot_run "$root" apt-get -q -y -o Dpkg::Use-Pty=0 "$@" >>"$apt_log" 2>&1
}

# hello-strict's state in chroot $1 as dpkg has it ("installed", "config-files", ...; nothing
# where dpkg knows it not), and its installed version, or nothing.
apt_status() {
    # shellcheck disable=SC2016 # dpkg-query's fields
    chroot "$1" dpkg-query -W -f='${db:Status-Status}' hello-strict 2>/dev/null || true
}
apt_installed_version() {
    # shellcheck disable=SC2016 # dpkg-query's fields
    chroot "$1" dpkg-query -W -f='${db:Status-Status} ${Version}\n' hello-strict 2>/dev/null |
        awk '$1 == "installed" { print $2 }'
}

# Tries, in chroot $1 of release $2, with the release served: hello-strict installed and run,
# then upgraded to the next version in pool folder $3 and run, then purged, leaving the files as
# they were.
apt_try_cycle() {
    local root=$1 suite=$2 next=$3 version
    apt_log=$ci_work/$suite-cycle.log
    apt_serve "$apt_release"
    apt_files "$root" >"$ci_work/$suite-before"
    if ! { apt_get_in "$root" update && apt_get_in "$root" install hello-strict; }; then
        cat "$apt_log" >&2
        err "$suite: apt-get could not install hello-strict from the repository"
        return 1
    fi
    version=$(apt_installed_version "$root")
    [[ $version == "$release_version" ]] || { err "$suite: installed '$version'"; return 1; }
    tests/system/smoke.sh chroot "$root" /usr/bin/hello
    cp "$next" "$apt_www/pool/$suite/"
    make_apt_index "$apt_www" "$suite" 1
    sign_apt_index "$apt_www/dists/$suite" "${release_gpg[@]}"
    if ! { apt_get_in "$root" update && apt_get_in "$root" upgrade; }; then
        cat "$apt_log" >&2
        err "$suite: apt-get could not upgrade hello-strict"
        return 1
    fi
    version=$(apt_installed_version "$root")
    [[ $version == "$apt_next_version" ]] || {
        err "$suite: after apt-get upgrade hello-strict is at '$version', not $apt_next_version"
        return 1
    }
    tests/system/smoke.sh chroot "$root" /usr/bin/hello
    apt_get_in "$root" purge hello-strict && apt_get_in "$root" clean || return
    version=$(apt_status "$root")
    if [[ -n $version && $version != not-installed ]]; then
        err "$suite: hello-strict is $version after the purge"
        return 1
    fi
    apt_files "$root" | diff "$ci_work/$suite-before" - >&2 || {
        err "$suite: the purge left the files above changed"
        return 1
    }
    say "$suite: installed $release_version from the repository, ran; upgraded to" \
        "$apt_next_version, ran; purged, every file as before"
}

# Tries the tamper table's row named $3 in chroot $1 of release $2, refused by apt-get $4 saying $5:
# the repository tampered with as a new user meets it, with no list or package kept from before.
apt_try_tamper() {
    local root=$1 suite=$2 name=$3 command=$4 message=${5//SUITE/$2} status=0
    apt_log=$ci_work/$suite-$name.log
    : >"$apt_log"
    apt_serve "$apt_release"
    "apt_tamper_$name" "$apt_www" "$suite"
    rm -rf "$root"/var/lib/apt/lists/*
    apt_get_in "$root" clean
    apt_get_in "$root" update || status=$?
    if [[ $command == install ]]; then
        ((status == 0)) || { cat "$apt_log" >&2; err "$suite: $name: apt-get update failed"; return 1; }
        apt_get_in "$root" install hello-strict || status=$?
    elif apt_get_in "$root" install hello-strict; then
        # What a user types next must fail too.
        status=0
    fi
    if ((status == 0)) || ! grep -Eq "$message" "$apt_log" || [[ -n $(apt_installed_version "$root") ]]; then
        cat "$apt_log" >&2
        err "$suite: $name: apt-get $command ended $status, its message not /$message/, or" \
            "hello-strict installed"
        return 1
    fi
    say "$suite: $name: refused by apt-get $command (exit $status):" \
        "$(grep -Em1 "$message" "$apt_log" | cut -c1-150)"
}

# Each row of apt_tampers in chroot $1 of release $2, with the message of that release's column;
# every row runs, and any that failed (apt_tamper_failed) fails the step after them.
apt_try_tampers() {
    apt_tamper_failed=0
    table_each_row "$apt_tampers" apt_try_tamper_row "$1" "$2" || return
    ((apt_tamper_failed == 0))
}

# The row of apt_tampers in `cell` (table_each_row's) for chroot $1 of release $2: the message
# that release's column gives, "the same" taking the cell to its left's.
apt_try_tamper_row() {
    local column message=
    [[ -n ${cell[$2]+set} ]] || { err "the tamper table has no column $2"; return 1; }
    for column in "${table_columns[@]:2}"; do
        [[ ${cell[$column]} == "the same" ]] || message=${cell[$column]}
        [[ $column != "$2" ]] || break
    done
    apt_try_tamper "$1" "$2" "${cell[TAMPER]}" "${cell[REFUSED BY]}" "$message" ||
        apt_tamper_failed=1
}

# Adds the next version's changelog entry to tree $1: the upgrade's package.
apt_next_version=${release_version%.*}.$((${release_version##*.} + 1))
add_next_changelog() {
    local entry
    entry=$(printf '%s\n' "hello-strict ($apt_next_version) unstable; urgency=medium" '' \
        '  * A next version, made by the apt step to try upgrades.' '' \
        " -- The hello developers <hello@example.org>  $(LC_ALL=C date -u -R)" '')
    printf '%s\n\n%s\n' "$entry" "$(cat "$1/debian/changelog")" >"$1/debian/changelog"
}

# Builds the next version's .deb by sbuild without its tests from this machine's release; the
# path goes in variable $1.
build_next_deb() {
    local kept=$sbuild_kept/$ci_release-$ci_arch-next
    is_build_current "${kept##*/}" ||
        sbuild_source_edit=add_next_changelog sbuild_build "${kept##*/}" "$ci_release" \
            check_package --profiles=nocheck
    printf -v "$1" %s "$PWD/$(echo "$kept"/hello-strict_*.deb)"
}

step_apt() {
    local work suite base root next
    install_unstarted apt lighttpd
    install_missing iproute2
    install_release_tools
    build_release
    setup_release_key kept
    apt_release=$PWD/$release_dir/apt
    build_next_deb next
    make_work_folder work hello-apt
    signing_key "$work/other-gnupg" "another key <other@example.org>" base
    apt_other_gpg=(gpg --batch --quiet --homedir "$work/other-gnupg" --local-user "$base")
    apt_www=$work/www
    apt_net_start "$work"
    apt_server_start "$apt_www" "$work"
    for suite in "${apt_releases[@]}"; do
        get_tarball base "$suite" minbase
        root=$work/$suite
        chroot_enter "$root" "$suite" "$base"
        set_apt_user_sources "$root" "$suite"
        apt_try_cycle "$root" "$suite" "$next"
        apt_try_tampers "$root" "$suite"
        apt_get_in "$root" clean
        chroot_leave "$root"
    done
    server_stop "$apt_server" lighttpd
    signing_done "$release_gnupg"
    signing_done "$work/other-gnupg"
}
