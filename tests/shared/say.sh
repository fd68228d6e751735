# shellcheck shell=bash
# Sourced by the CI's files and the system tests' alike: progress goes to standard output, why
# something failed to standard error, each line named after $speaker, which the file sourcing
# this sets (the CI's running step, the system tests' area).

say() {
    printf '%s: %s\n' "${speaker:?}" "$*"
}

err() {
    printf '%s: %s\n' "${speaker:?}" "$*" >&2
}
