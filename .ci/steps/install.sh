# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the install step.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh
# shellcheck source=.ci/machine/tarballs.sh
. .ci/machine/tarballs.sh
# shellcheck source=.ci/machine/cross-targets.sh
. .ci/machine/cross-targets.sh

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
        blhc autopkgtest mmdebstrap "${qemu_packages[@]}" binfmt-support
    if [[ -z $(cross_machine_lack) ]]; then
        add_cross_arches
    else
        say "no foreign architectures added: $(cross_machine_lack)"
    fi
    sbuild_user_setup
    say "foreign architectures: $(dpkg --print-foreign-architectures | tr '\n' ' ')" \
        "sbuild's user: $(id "$sbuild_user")"
}
