# shellcheck shell=bash
# Sourced by .ci/run and the step files: the checks of a built Debian package, and the package
# step, which builds it here from a fresh clone.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# The Debian package's files and Built-Using field, for the build in $1 (the folder with the
# .changes). The commands after $1, if any, reach the system it was built on (a chroot),
# whose installed libraries Built-Using must name: those of compiler $package_cxx, in the
# development packages whose names end in $package_dev_suffix (a cross toolchain's own).
package_cxx=g++
package_dev_suffix=
check_package() {
    local dir=$1 deb files expected field major glibc gcc note
    shift
    deb=$(echo "$dir"/hello-strict_*.deb)
    files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }')
    # The notes, compressed or not as their size has it.
    for note in docs/*; do
        if ! grep -qxE "\./usr/share/doc/hello-strict/$note(\.gz)?" <<<"$files"; then
            err "$deb lacks $note"
            return 1
        fi
    done
    files=$(grep -v '^\./usr/share/doc/hello-strict/docs/' <<<"$files")
    expected='./usr/bin/hello
./usr/share/doc/hello-strict/README.md.gz
./usr/share/doc/hello-strict/changelog.gz
./usr/share/doc/hello-strict/copyright
./usr/share/lintian/overrides/hello-strict
./usr/share/man/man1/hello.1.gz'
    if [[ $files != "$expected" ]]; then
        err "$(printf '%s holds\n%s\ninstead of\n%s' "$deb" "$files" "$expected")"
        return 1
    fi
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/hello >"$dir/hello"
    if readelf -lW "$dir/hello" | grep -q INTERP; then
        err "/usr/bin/hello is not static"
        return 1
    fi
    # The versions of the sources of libc.a and of g++'s runtime, read the plain way.
    major=$("$@" "$package_cxx" -dumpversion | cut -d. -f1)
    # shellcheck disable=SC2016 # dpkg-query's own fields
    glibc=$("$@" dpkg-query -W -f='${source:Package} (= ${source:Version})' \
        "libc6-dev$package_dev_suffix")
    # shellcheck disable=SC2016 # dpkg-query's own fields
    gcc=$("$@" dpkg-query -W -f='${source:Package} (= ${source:Version})' \
        "libstdc++-$major-dev$package_dev_suffix")
    field=$(dpkg-deb -f "$deb" Built-Using)
    if [[ $field != *"$glibc"* || $field != *"$gcc"* ]]; then
        err "Built-Using is '$field', not naming '$glibc' and '$gcc'"
        return 1
    fi
    say "$(basename "$deb"): files as expected, static, Built-Using: $field"
}

# The build log in $1 as the archive's hardening check reads it: every compile and link took
# the flags dpkg-buildflags gives, and every link the project's -z now.
check_build_log() {
    if ! blhc --debian --line-numbers "$1" >&2; then
        err "blhc: $(basename "$1"): a compile or link lacks the hardening flags"
        return 1
    fi
    say "blhc: $(basename "$1"): every compile and link has the hardening flags"
}

# How lintian checks the source and binary packages of a .changes: every tag shown, pedantic
# and informational ones too; an error or a warning fails.
# shellcheck disable=SC2054 # the comma is in one option's value
lintian_options=(--fail-on error,warning --pedantic -I --info)

# The Debian package, as dpkg-buildpackage makes it from a fresh clone, source and binary:
# lintian, blhc, contents and fields, then installed here and tested with autopkgtest on this
# system.
step_package() {
    local work deb
    new_work work hello-package
    git clone --quiet . "$work/src"
    logged "$work/build.log" env -C "$work/src" dpkg-buildpackage -us -uc -F
    build_summary "$work/build.log"
    lintian "${lintian_options[@]}" "$work"/hello-strict_*.changes
    say "lintian (source and binary): no error, no warning"
    check_build_log "$work/build.log"
    check_package "$work"
    deb=$(echo "$work"/hello-strict_*.deb)
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb"
    if [[ $(/usr/bin/hello) != Hello ]]; then
        err "the installed /usr/bin/hello did not print Hello"
        return 1
    fi
    autopkgtest "$deb" "$work/src" -- null
    DEBIAN_FRONTEND=noninteractive apt-get purge -y hello-strict
}
