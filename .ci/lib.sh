# shellcheck shell=bash
# Sourced by .ci/step.sh and the other files of .ci/: what several steps use, and the install
# step. Progress goes to standard output, messages explaining a failure to standard error, both
# named after the running step.

# The running step, which .ci/run sets.
ci_step=${ci_step:-ci}

# This machine's Debian architecture.
ci_arch=$(dpkg --print-architecture)

# shellcheck disable=SC2034 # say.sh's
speaker=$ci_step
# shellcheck source=tests/shared/say.sh
. tests/shared/say.sh

# What steps side by side would contend for is taken in turn, under a lock: a file here, or
# where two roots of a machine must see the same lock, a file of the kernel's.
ci_locks=/var/tmp/hello-ci/locks

# How long, in seconds, a step waits for a lock, or apt for dpkg's, before it fails: half an
# hour, as another step or run may hold one through a long install or a tarball's making.
ci_lock_wait=${ci_lock_wait:-1800}

# Opens lock $1 (a name, for a file of ci_locks, or a path) and waits for it, ci_lock_wait
# at most; its descriptor goes in variable $2. It is held while that descriptor is open, by
# this process or a child, so that it goes with them however they end.
lock_taken() {
    local file=$1 lock_fd
    if [[ $file != /* ]]; then
        mkdir -p "$ci_locks"
        file=$ci_locks/$1.lock
    fi
    [[ -e $file ]] || : >>"$file"
    exec {lock_fd}<"$file"
    if ! flock -w "$ci_lock_wait" "$lock_fd"; then
        exec {lock_fd}<&-
        err "waited $ci_lock_wait s for the lock $file, which another step or run holds;" \
            "giving up"
        return 1
    fi
    printf -v "$2" %s "$lock_fd"
}

# Runs the command after $1 holding lock $1; its status. Not under ||, which would turn off
# set -e in the command: where set -e holds, a failure ends the shell, and so the lock.
locked() {
    local fd status
    lock_taken "$1" fd || return
    "${@:2}"
    status=$?
    exec {fd}<&-
    return "$status"
}

# Waits until one of the background processes after $1 has ended; its id goes in variable $1,
# and its status is the return. Not `wait -n` with the ids: bash forgets a job that ended while
# it ran other commands, and then says "no such job"; `wait ID` still has its status.
one_ended() {
    local ended
    while :; do
        for ended in "${@:2}"; do
            ! kill -0 "$ended" 2>/dev/null || continue
            printf -v "$1" %s "$ended"
            wait "$ended"
            return
        done
        sleep 0.2
    done
}

# apt-get with the arguments given, non-interactive, waiting for dpkg's lock as long as for
# one of ours: a machine's own unattended upgrade may hold it.
apt_get() {
    local status=0
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout="$ci_lock_wait" "$@" || status=$?
    ((status == 0)) || err "apt-get $1 failed (status $status); it waits up to $ci_lock_wait s" \
        "for dpkg's lock, /var/lib/dpkg/lock-frontend, which the machine's own upgrades may hold"
    return "$status"
}

# Installs those of the named packages that are not installed yet, one step at a time.
install_missing() {
    locked apt install_missing_now "$@"
}
install_missing_now() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    if ((${#missing[@]})); then
        apt_get update || return
        apt_get install -y --no-install-recommends "${missing[@]}"
    fi
}

# True if this machine's apt sources offer package $1. Under apt's lock, as a step's install
# may be changing the lists or the architectures.
apt_candidate() {
    local policy
    policy=$(locked apt apt_policy "$1") || return
    [[ -n $(awk '$1 == "Candidate:" && $2 != "(none)"' <<<"$policy") ]]
}
apt_policy() {
    apt-cache policy "$1" 2>/dev/null
}

# The foreign architectures named added to dpkg's, with apt's lists updated for them, in one
# hold of apt's lock: a step that reads apt's cache between the two would find it built for
# other architectures.
arches_added() {
    locked apt arches_added_now "$@"
}
arches_added_now() {
    local arch added=0
    for arch in "$@"; do
        dpkg --print-foreign-architectures | grep -qx "$arch" && continue
        dpkg --add-architecture "$arch"
        added=1
    done
    ((!added)) || apt_get update
}

# install_missing for the packages named, with a policy-rc.d hook made for the install where
# no other is there, which keeps the packages from starting their services (a server on every
# address). The hook is marked for step $1; one that a killed run of it left goes first. All
# under apt's lock, so that no other step's install removes the hook during this one.
install_unstarted() {
    locked apt install_unstarted_now "$@"
}
install_unstarted_now() (
    hook=/usr/sbin/policy-rc.d
    mark="# Made by the $1 CI step for one install."
    shift
    ! grep -qxF "$mark" "$hook" 2>/dev/null || rm "$hook"
    if [[ ! -e $hook ]]; then
        # The hook goes whether the install worked or not, however this subshell ends.
        trap 'rm -f "$hook"' EXIT
        printf '#!/bin/sh\n%s\nexit 101\n' "$mark" >"$hook"
        chmod 755 "$hook"
    fi
    install_missing_now "$@"
)

# The first `apt-get install ...` code span of the README's Prerequisites paragraph, less the
# command: the packages it names.
# shellcheck disable=SC2016 # the backquotes are the README's
readme_prerequisites() {
    awk '/^Prerequisites/ { found = 1 } found && /^$/ { exit } found { printf "%s ", $0 }' \
        README.md | grep -o '`apt-get install [^`]*`' | head -n 1 | tr -d '`' |
        sed 's/^apt-get install //'
}

# The first fenced code block after the README line that starts with $1.
readme_block() {
    awk -v intro="$1" 'index($0, intro) == 1 { found = 1; next }
        found && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }' README.md
}

# What the steps use on this machine: the README's prerequisites (which the lint tests hold to
# debian/control), what only developers' and CI's checks use, and what the Debian package's
# build, checks and chroots take; the steps that need more (sbuild, qemu, the filesystems'
# and the runtimes' tools) install it on top. Then what changes the machine for the steps that
# run side by side after this one, made before they start: the cross targets' foreign
# architectures and apt's lists for them, qemu's formats (which its packages register with
# the machine's binfmt_misc) and sbuild's user. A step run without this one still makes each
# itself, under the lock its readers take.
step_install() {
    local prerequisites
    read -ra prerequisites <<<"$(readme_prerequisites)"
    ((${#prerequisites[@]})) || { err "README.md's Prerequisites name no packages"; return 1; }
    install_missing "${prerequisites[@]}" clang clang-tidy clang-format cppcheck shellcheck \
        libbenchmark-dev valgrind bc groff-base dpkg-dev file git locales-all gnuplot-nox \
        blhc autopkgtest mmdebstrap qemu-user-static binfmt-support
    # shellcheck source=.ci/package-builds.sh
    . .ci/package-builds.sh
    if [[ -z $(cross_machine_lack) ]]; then
        cross_arches_added
    else
        say "no foreign architectures added: $(cross_machine_lack)"
    fi
    sbuild_user_setup
    say "foreign architectures: $(dpkg --print-foreign-architectures | tr '\n' ' ')" \
        "sbuild's user: $(id "$sbuild_user")"
}

# A new folder $ci_work/$2.XXXXXX, named in variable $1; .ci/run removes it when the step ends.
new_work() {
    local folder
    folder=$(mktemp -d "${ci_work:?}/$2.XXXXXX")
    printf -v "$1" %s "$folder"
}

# Keeps a copy of log $1, whose folder goes when the step ends, in build-ci/logs; says where.
keep_log() {
    local kept
    kept=$PWD/build-ci/logs/$ci_step-$(basename "$1")
    mkdir -p "${kept%/*}" && cp "$1" "$kept" && err "whole log: $kept"
}

# Runs the command after $1 with its output in log $1, which is shown (its end, and kept) only
# if the command fails; says how long it took.
logged() {
    local log=$1 start=$SECONDS
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 150 "$log" >&2
        keep_log "$log"
        err "failed: $*"
        return 1
    fi
    say "$(basename "$log" .log): $((SECONDS - start)) s"
}

# Two fresh clones of this tree under folder $1, at paths of different lengths, so that what
# they build shows whether it depends on where the tree is; their paths go in array `clones`.
fresh_clones() {
    local tree
    clones=("$1/one" "$1/a/longer/path/two")
    for tree in "${clones[@]}"; do
        git clone --quiet . "$tree"
    done
}

# What build or test log $1 says of the start-up layout, the FUSE rows and the tests (and the
# lines matching pattern $2, if given), each line once, indented; a log with none fails.
build_summary() {
    local lines
    lines=$(grep -E "Start-up layout|FUSE test rows|tests passed|\(Skipped\)${2:+|$2}" "$1" |
        sed 's/^[[:space:]]*//' | awk '!seen[$0]++ { print "    " $0 }') || true
    if [[ -z $lines ]]; then
        err "$1 says nothing of the build or its tests"
        return 1
    fi
    printf '%s\n' "$lines"
}

# Does ctest's log $1 end a whole run, every test passed? cmake --workflow ends 0 even where
# its ctest was killed (CMake 3.25, tried with SIGKILL), so its status alone is no proof.
ctest_closed() {
    grep -Eq '^100% tests passed, 0 tests failed out of [1-9][0-9]*$' "$1" && return
    err "$1 has no closing line of ctest's with every test passed: the tests did not all run"
    return 1
}

# Why each test that ctest counted as skipped in build $1 was skipped, as the test said: what
# ctest itself prints after its summary (cmake/skip-reasons.sh), for a step that kept that
# output in a log of its own.
show_skip_reasons() {
    cmake/skip-reasons.sh "$1"
}

# The system tests labelled $1 (tests/system), as a developer runs them, with the program of
# HELLO_PROGRAM where set; the step has prepared the machine, so a test that skips fails it.
# In build/, as the image step's rows take the image built there; with $2, the system preset
# configured in that folder of the step's own instead.
system_tests() {
    local log=$ci_work/system-$1.log status=0 folder=${2:-build}
    cmake --preset system -B "$folder" >/dev/null
    cmake --build "$folder" --target hello >/dev/null
    ctest --test-dir "$folder" -L "^$1\$" -V --no-tests=error 2>&1 | tee "$log" || status=$?
    ((status == 0)) || return "$status"
    if grep -q '(Skipped)\|\*\*\*Skipped' "$log"; then
        err "a system test skipped, on a machine the step prepared for it"
        return 1
    fi
}
