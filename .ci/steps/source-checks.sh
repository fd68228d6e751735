# shellcheck shell=bash
# Sourced by .ci/engine/step.sh: the steps tidy, cppcheck and lint: the checks of the sources and
# the committed files.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

step_tidy() {
    configure_own_build default
    cmake --build "$ci_work/build" --target tidy
}

step_cppcheck() {
    configure_own_build default
    cmake --build "$ci_work/build" --target cppcheck
}

# The lint checks that skip on a release by design, as its tool is not the version the
# committed files were made with (the sources' layout is clang-format 14's, the chart
# gnuplot 5.4's): release => checks. Any other skip fails the lint step.
declare -A lint_skips=(
    [trixie]="lint.format lint.chart"
    [sid]="lint.format lint.chart"
)

# The checks of the committed files, which CTest runs under the label lint. The install step
# gave each its tool, so a check that skips, where lint_skips does not say it must, fails the
# step: it checked nothing.
step_lint() {
    local log=$ci_work/lint.log skipped test wrong=0
    configure_own_build default
    ctest --test-dir "$ci_work/build" -L lint --output-on-failure --no-tests=error | tee "$log"
    skipped=$(awk '$NF == "(Skipped)" { print $3 }' "$log")
    ((${#skipped})) || return 0
    for test in $skipped; do
        if [[ " ${lint_skips[$ci_release]-} " == *" $test "* ]]; then
            say "$test skipped, as it does on every $ci_release machine: not checked here"
        else
            err "$test skipped, on a machine the install step prepared for it"
            wrong=1
        fi
    done
    return "$wrong"
}
