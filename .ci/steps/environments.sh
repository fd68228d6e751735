# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the environments step.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# The test command as users run it, not as CI's own environment has it: a non-root user with
# umask 077, no HOME, a time zone, TMPDIR and the build folder at paths with spaces, and
# LANGUAGE set as desktops set it; then the same build's tests in a foreign locale, UTF-8 and
# not. Rows that need root may skip, saying why.
step_environments() {
    local work tree tmp user=nobody locale
    make_work_folder work "hello environments"
    tree="$work/source tree"
    tmp="$work/temporary files"
    git clone --quiet . "$tree"
    mkdir "$tmp"
    chown -R "$user:" "$work"
    if [[ $(LC_ALL=fr_FR.UTF-8 LANGUAGE=fr cat "$tmp/none" 2>&1) != *"Aucun fichier"* ]]; then
        err "the fr_FR.UTF-8 locale gives no French messages (locales-all)"
        return 1
    fi
    run_logged "$work/$user.log" env -C "$tree" runuser -u "$user" -- env -i PATH=/usr/bin:/bin \
        TZ=Pacific/Chatham TMPDIR="$tmp" LANGUAGE=en_US:en LANG=en_US.UTF-8 \
        sh -c 'umask 077 && cmake --workflow --preset default'
    has_ctest_passed_all "$work/$user.log"
    say "$user, umask 077, no HOME, LANGUAGE=en_US:en: $(grep 'tests passed' "$work/$user.log")"
    show_skip_reasons "$tree/build"
    for locale in "LC_ALL=fr_FR.UTF-8 LANGUAGE=fr" "LC_ALL=et_EE.UTF-8 LANGUAGE=et_EE.UTF-8:fr" \
        "LANG=fr_FR.ISO-8859-1 LANGUAGE=fr"; do
        # shellcheck disable=SC2086 # one word per variable
        run_logged "$work/${locale%% *}.log" env -C "$tree" $locale TMPDIR="$tmp" \
            ctest --test-dir build --output-on-failure --no-tests=error
        say "$locale: $(grep 'tests passed' "$work/${locale%% *}.log")"
    done
}
