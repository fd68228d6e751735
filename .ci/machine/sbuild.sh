# shellcheck shell=bash
# Sourced by the package step files: the package built by sbuild in unshare mode, as the
# archive's build machines build it, and what its build log must show.
# shellcheck source=.ci/machine/tarballs.sh
. .ci/machine/tarballs.sh

# Each build's files (.debs, .changes, source, build log) stay in a folder of their own here,
# with the commit they were built from in `commit` once their checks passed, so that other
# steps take them rather than build again.
sbuild_kept=build-ci/sbuild
# What runs sbuild and autopkgtest: linux32 for the personality of a 32-bit machine.
package_personality=()
# The compiler the package links with, and the suffix of the names of the development
# packages its static libraries come from (a cross toolchain's own), for check_package.
package_cxx=g++
package_dev_suffix=
# A command that changes the clone's tree before its source package is made (given its path),
# for a build of something other than the commit; none where empty.
sbuild_source_edit=
# Packages the build's chroot tarball has beyond buildd's.
sbuild_tarball_packages=()
# The one test whose rows need /dev/fuse, which sbuild's /dev lacks.
fuse_table=CountsAnErrorTheFilesystemGivesAtClose

# The shell command sbuild runs in the chroot after the build: the source packages, at their
# versions there, of the static C library and C++ runtime the compiler links, which
# check_package holds Built-Using to, for compiler $1 and development packages named with suffix
# $2 (package_cxx's and package_dev_suffix's). Without a %, which sbuild would expand.
sbuild_linked_command() {
    printf '%s' "major=\$($1 -dumpversion | cut -d. -f1) && dpkg-query -W" \
        " -f='static-lib \${source:Package} (= \${source:Version})\\n'" \
        " libc6-dev$2 libstdc++-\$major-dev$2"
}

# Builds a fresh clone's source package as user $sbuild_user with sbuild from the buildd
# tarball of release $2 (for $chroot_arch, else this machine's), with the sbuild options after
# $3; keeps the files in $sbuild_kept/$1, runs check $3 on that folder (with a work folder
# beside it), and only then stamps it with the clone's commit.
sbuild_build() {
    local name=$1 suite=$2 check=$3 kept=$sbuild_kept/$1 work tarball out
    shift 3
    sbuild_user_setup
    get_tarball tarball "$suite" buildd "${sbuild_tarball_packages[@]}"
    make_work_folder work "hello-sbuild-$name"
    chmod 755 "$work"
    git clone --quiet . "$work/src"
    [[ -z $sbuild_source_edit ]] || "$sbuild_source_edit" "$work/src"
    (cd "$work" && dpkg-source --build src >/dev/null)
    out=$work/build/out
    install -d -o "$sbuild_user" "$work/build" "$out"
    # Settings that have no command-line option: where the chroot is unpacked, and that a
    # lintian error or warning fails the build.
    # shellcheck disable=SC2016 # Perl's variables
    printf '$unshare_tmpdir_template = "%s/chroot.XXXXXXXXXX";\n$lintian_require_success = 1;\n' \
        "$work/build" >"$work/sbuild.conf"
    run_logged "$work/sbuild-$name.log" runuser -u "$sbuild_user" -- "${package_personality[@]}" env \
        -C "$work/build" HOME="$work/build" TMPDIR="$work/build" SBUILD_CONFIG="$work/sbuild.conf" \
        sbuild --verbose --chroot-mode=unshare --chroot="$tarball" --build-dir="$out" \
        --dist="$(dpkg-parsechangelog -l "$work/src/debian/changelog" -S Distribution)" \
        --no-run-piuparts --no-run-autopkgtest --finished-build-commands="$(sbuild_linked_command "$package_cxx" "$package_dev_suffix")" \
        "$@" "$work"/hello-strict_*.dsc
    rm -rf "$kept"
    mkdir -p "$kept"
    find "$out" -maxdepth 1 -type f -exec cp -t "$kept" {} +
    "$check" "$kept" "$work"
    stamp_commit "$kept/commit" "$work/src"
}

# Are the files in $sbuild_kept/$1 built and checked from this tree's commit? Says so if they are.
is_build_current() {
    is_stamped_current "$sbuild_kept/$1" "$sbuild_kept/$1/commit" "the build $1"
}

# Checks sbuild's log $1, showing what it says of the layout and the tests, which must have been
# built with the FUSE rows and passed; only rows of the FUSE table may skip, and why they did is
# shown.
check_sbuild_tests() {
    build_summary "$1"
    if ! grep -qE '^100% tests passed, 0 tests failed out of [1-9]' "$1" ||
        ! grep -q 'FUSE test rows: on' "$1" ||
        grep '(Skipped)' "$1" | grep -v "Program\.$fuse_table (Skipped)" >&2; then
        err "$1: no passing run of the tests with the FUSE rows built, or tests that skipped" \
            "(above) besides the FUSE table's"
        return 1
    fi
    awk '/: Skipped$/ { getline; sub(/^[0-9]+: /, ""); print "    skipped: " $0 }' "$1" | sort -u
}

# The line of sbuild's summary that says lintian ran and passed, by the sbuild version that wrote
# the log, a row each: the version from which it says so, and the line (an extended regular
# expression). Debian 12's 0.85 and 13's say pass or the worst tag; unstable's 0.91.10 (the
# first seen) says "successful", with the worst tag in parentheses where there was one.
sbuild_lintian_passes=(
    '0 Lintian: (pass|info)'
    '0.91 Lintian: successful( \(worst tag: [a-z]+\))?'
)

# The row of sbuild_lintian_passes for sbuild version $1: the last whose version it reaches.
sbuild_lintian_pass() {
    local row line=
    for row in "${sbuild_lintian_passes[@]}"; do
        ! dpkg --compare-versions "$1" ge "${row%% *}" || line=${row#* }
    done
    printf '%s\n' "$line"
}

# Checks that sbuild's log $1 shows that the release's lintian ran on the .changes, and the tags it
# gave.
check_sbuild_lintian() {
    local version pass
    version=$(sed -n '1s/^sbuild (Debian sbuild) \([^ ]*\) .*/\1/p' "$1")
    if [[ -z $version ]]; then
        err "$1: its first line names no sbuild version"
        return 1
    fi
    pass=$(sbuild_lintian_pass "$version")
    if ! grep -qxE "$pass" "$1"; then
        err "$1: lintian did not run, or failed (sbuild $version says so as: $pass)"
        return 1
    fi
    awk '/^Running lintian\.\.\.$/ { on = 1; next } /^I: Lintian run/ { on = 0 }
        on && /^[A-Z]: / { print "    " $0 }' "$1"
    say "$(grep -om1 'Unpacking lintian ([^)]*)' "$1" | sed 's/Unpacking //'):" \
        "source and binary, no error, no warning"
}
