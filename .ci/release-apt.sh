# shellcheck shell=bash
step_apt() {
    :
}
