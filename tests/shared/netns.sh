# shellcheck shell=bash
# Sourced by the CI's files and the system tests' alike: network namespaces of their own.

# A network namespace bound on file $1 (made), with its loopback up; `nsenter --net=$1` enters
# it. It goes with the mount namespace that holds the binding, however that ends.
netns_make() {
    : >"$1"
    unshare --net="$1" true
    nsenter --net="$1" ip link set lo up
}
