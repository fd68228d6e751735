# shellcheck shell=bash
# Sourced by .ci/lib.sh: apt and dpkg on this machine, each change made under apt's lock, one
# step at a time.
# shellcheck source=.ci/engine/locks.sh
. .ci/engine/locks.sh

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

# The Debian release, by codename, of the machine whose os-release is $1 and debian_version
# $2. Testing and unstable both give testing's codename in os-release (debian_version
# "forky/sid"): there the Debian archive's suite that this machine's apt reads says which.
debian_release() {
    local codename suite
    # shellcheck source=/dev/null # the system's own
    codename=$(. "$1" && echo "${VERSION_CODENAME-}")
    if [[ $(cat "$2" 2>/dev/null) == */sid ]]; then
        suite=$(apt_debian_suite)
        codename=${suite:-$codename}
    fi
    echo "$codename"
}

# The codename of the Debian archive's suite that this machine's apt reads, from its Release;
# where apt has fetched none yet (a new root), the first suite that its sources name, by
# codename. Not under apt's lock: every file of .ci/ reads this as it is sourced, a test
# (under a step that holds the lock) too, and a read while apt-get update replaces the lists
# finds either Release or, with none, the sources' suite, the same codename.
apt_debian_suite() {
    local suite
    # shellcheck disable=SC2016 # apt's own placeholders
    suite=$(apt-get indextargets --format '$(LABEL) $(CODENAME)' 'Created-By: Packages' |
        awk '$1 == "Debian" && $2 !~ /-/ { print $2; exit }')
    # shellcheck disable=SC2016 # apt's own placeholders
    [[ -n $suite ]] || suite=$(apt-get indextargets --no-release-info --format '$(RELEASE)' \
        'Created-By: Packages' | awk '$1 !~ /-/ { print $1 == "unstable" ? "sid" : $1; exit }')
    echo "$suite"
}
# This machine's.
# shellcheck disable=SC2034 # for the step files
ci_release=$(debian_release /etc/os-release /etc/debian_version)

# Installs those of the named packages that are not installed yet, one step at a time.
install_missing() {
    run_locked apt install_missing_now "$@"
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
has_apt_candidate() {
    local policy
    policy=$(run_locked apt apt_policy "$1") || return
    [[ -n $(awk '$1 == "Candidate:" && $2 != "(none)"' <<<"$policy") ]]
}
apt_policy() {
    apt-cache policy "$1" 2>/dev/null
}

# Adds the foreign architectures named to dpkg's, and updates apt's lists for them, in one
# hold of apt's lock: a step that reads apt's cache between the two would find it built for
# other architectures.
add_arches() {
    run_locked apt add_arches_now "$@"
}
add_arches_now() {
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
    run_locked apt install_unstarted_now "$@"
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
