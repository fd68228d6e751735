# shellcheck shell=bash
# Sourced by .ci/engine/step.sh and the step files: the checks of a built Debian package, and the
# package step, which builds it with sbuild on each release and tests it on this machine.
# shellcheck source=.ci/machine/sbuild.sh
. .ci/machine/sbuild.sh

# The files and Built-Using field of the package that sbuild built in folder $1, unpacked in
# folder $2/root: Built-Using must name the sources of the libraries that the build log says
# the compiler linked (sbuild_linked_command), found there without debian/static-sources.
check_package() {
    local dir=$1 root=$2/root deb files expected field linked note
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
    dpkg-deb -x "$deb" "$root"
    if readelf -lW "$root/usr/bin/hello" | grep -q INTERP; then
        err "/usr/bin/hello is not static"
        return 1
    fi
    linked=$(sed -n 's/^static-lib //p' "$dir"/*.build)
    field=$(dpkg-deb -f "$deb" Built-Using)
    if (($(grep -c . <<<"$linked") != 2)) ||
        grep -qvxF -f <(echo "${field//, /$'\n'}") <<<"$linked"; then
        err "Built-Using is '$field'; the build log names the sources ${linked//$'\n'/, }"
        return 1
    fi
    say "$(basename "$deb"): files as expected, static, Built-Using: $field"
}

# Checks that program $1 is a fixed-address executable of ELF class $2 for the machine of
# architecture $3 (a cross target), as its header says.
check_program_machine() {
    local header machine
    machine=$(cross_target "$3" machine) || return 1
    header=$(readelf -h "$1")
    if ! grep -qE "^ +Class: +$2\$" <<<"$header" ||
        ! grep -qE "^ +Machine: +$machine\$" <<<"$header" ||
        ! grep -qE '^ +Type: +EXEC ' <<<"$header"; then
        err "$(printf '%s is not a %s %s executable:\n%s' "$1" "$2" "$machine" "$header")"
        return 1
    fi
    say "$(basename "$1"): $(file -b "$1" | sed 's/, BuildID\[[^]]*\]=[0-9a-f]*//')"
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
lintian_options=(--fail-on error,warning --pedantic -I)

# Builds the package of release $1 for this machine, source and binary, with that release's
# lintian; checks its tests, hardening flags, files and Built-Using.
build_package() {
    sbuild_build "$1-$ci_arch" "$1" check_package_build --source --run-lintian \
        "${lintian_options[@]/#/--lintian-opt=}"
}
check_package_build() {
    local log
    log=$(echo "$1"/*.build)
    check_sbuild_tests "$log"
    check_sbuild_lintian "$log"
    check_build_log "$log"
    check_package "$1" "$2"
}

# Gets the package of release $1 as build_package built and checked it from this commit,
# built now if it was not; the .deb's path in variable $2, the .dsc's in $3.
get_built_package() {
    is_build_current "$1-$ci_arch" || build_package "$1"
    printf -v "$2" %s "$PWD/$(echo "$sbuild_kept/$1-$ci_arch"/hello-strict_*.deb)"
    printf -v "$3" %s "$PWD/$(echo "$sbuild_kept/$1-$ci_arch"/hello-strict_*.dsc)"
}

# Runs the command after it with its output, and its errors, through a pipe. Into a file,
# autopkgtest's chroot testbed wrote apt's output over autopkgtest's first lines, and on
# unstable, whose apt says less, past the file's end, leaving NUL bytes that made the log binary
# to grep; through a pipe each line comes in order.
run_through_pipe() {
    "$@" 2>&1 | cat
}

# Runs autopkgtest with the arguments after $1, logged in $1, run by the command in array
# package_around where a caller sets it: the tests passed, and every row of the FUSE table ran
# and passed.
package_around=()
run_package_autopkgtest() {
    local log=$1 rows
    shift
    run_logged "$log" run_through_pipe "${package_around[@]}" "${package_personality[@]}" \
        autopkgtest "$@" || return
    build_summary "$log" '^end-to-end' || return
    rows=$(grep -E "Test +#[0-9]+: ([^ ]+/)?Program\.$fuse_table " "$log") || true
    if ! grep -qE " Program\.$fuse_table \.+ +Passed " <<<"$rows" ||
        grep -v ' Passed ' <<<"$rows" >&2; then
        err "$log: the FUSE table did not run and pass"
        return 1
    fi
    say "FUSE table: $(wc -l <<<"$rows") rows ran and passed"
}

# Autopkgtest of package $2 and source $3 in a fresh chroot of release $1 (for $chroot_arch),
# from its minbase tarball, in work folder $4: the testbed has to install all the tests declare.
# In a subshell: package_around is for this test alone.
package_chroot_test() (
    local base
    get_tarball base "$1" minbase
    chroot_enter "$4/$1-testbed" "$1" "$base"
    package_around=(run_with_chroot_mounts "$4/$1-testbed")
    run_package_autopkgtest "$4/$1-autopkgtest.log" -U "$2" "$3" -- chroot "$4/$1-testbed"
    chroot_leave_all
)

# The package built by sbuild on each release at once, source and binary; then this machine's
# release's installed here, run, and tested with autopkgtest on this machine, whose /dev/fuse
# lets the FUSE table run; purged. All that under apt's lock, as autopkgtest installs the tests'
# packages here.
step_package() {
    local work deb dsc
    run_each_release build_package
    make_work_folder work hello-package
    get_built_package "$ci_release" deb dsc
    run_locked apt try_installed_package "$deb" "$dsc" "$work"
}

# Installs package $1 (source $2), runs it and tests it by autopkgtest in work folder $3; purges
# it whether its checks pass or not, so that nothing later runs the installed copy.
try_installed_package() {
    local status=0
    apt_get install -y --no-install-recommends "$1" || return
    { tests/system/smoke.sh /usr/bin/hello && run_package_autopkgtest "$3/autopkgtest.log" "$1" "$2" -- null; } ||
        status=$?
    apt_get purge -y hello-strict || status=1
    return "$status"
}
