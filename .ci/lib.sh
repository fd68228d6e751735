# shellcheck shell=bash
# Sourced by .ci/engine/step.sh and the other files of .ci/: what several steps use. Progress
# goes to standard output, messages explaining a failure to standard error, both named after
# the running step.

# The running step, which .ci/run sets.
ci_step=${ci_step:-ci}

# This machine's Debian architecture.
# shellcheck disable=SC2034 # for the step files
ci_arch=$(dpkg --print-architecture)

# shellcheck disable=SC2034 # say.sh's
speaker=$ci_step
# shellcheck source=tests/shared/say.sh
. tests/shared/say.sh
# shellcheck source=.ci/engine/locks.sh
. .ci/engine/locks.sh
# shellcheck source=.ci/machine/apt.sh
. .ci/machine/apt.sh

# Waits until one of the background processes after $1 has ended; its id goes in variable $1,
# and its status is the return. Not `wait -n` with the ids: bash forgets a job that ended while
# it ran other commands, and then says "no such job"; `wait ID` still has its status.
wait_for_one() {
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

# Makes a new folder $ci_work/$2.XXXXXX, named in variable $1; .ci/run removes it when the step
# ends.
make_work_folder() {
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
run_logged() {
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

# Makes two fresh clones of this tree under folder $1, at paths of different lengths, so that what
# they build shows whether it depends on where the tree is; their paths go in array `clones`.
make_fresh_clones() {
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
has_ctest_passed_all() {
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

# Configures preset $1 in a build folder of the step's own, $ci_work/build, with the options
# after $1, since steps that run side by side would break each other's build/.
configure_own_build() {
    cmake --preset "$1" -B "$ci_work/build" "${@:2}" >/dev/null
}

# Is what folder $1 holds built and checked from this tree's commit, as stamp file $2 records?
# Says so if it is, naming it $3.
is_stamped_current() {
    [[ -f $2 && $(<"$2") == "$(git rev-parse HEAD)" ]] || return 1
    say "$3 of $(git rev-parse --short HEAD) in $1, checked"
}

# Stamps what is built and checked with the commit of tree $2 (this one where not given), in
# stamp file $1: is_stamped_current then finds it current.
stamp_commit() {
    git -C "${2:-.}" rev-parse HEAD >"$1"
}
