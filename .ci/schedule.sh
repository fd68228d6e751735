# shellcheck shell=bash
# Sourced by .ci/run: the steps run side by side within the cores this run may use (nproc
# heeds taskset). A step starts, in the table's order, once every step it needs (of those the
# run has) has passed and a core is free; it gets as many of the free cores as the table gives
# it. Each step's output goes to its own log, shown whole once it and every step above it have
# ended. A failure starts no more steps; those running go on to their end, each shown as it
# ended, and those not started are named. The table's cells are .ci/run's step_files,
# step_needs and step_cores.
# shellcheck disable=SC2154

# shellcheck source=.ci/lib.sh
. .ci/lib.sh

ci_logs=build-ci/logs/steps

# Runs the steps named, which are in the table's order; the last line it prints says how the
# run went, and its status is the first failed step's.
run_steps() {
    local budget free step cores pid status shown=0 first_failed=
    local order=("$@")
    local -A state=() running=() granted=() began=() ended=() codes=()
    budget=$(nproc) free=$budget
    for step in "${order[@]}"; do state[$step]=waiting; done
    mkdir -p "$ci_logs"
    echo "=== on $budget cores: ${order[*]}"
    while :; do
        [[ -n $first_failed ]] || for step in "${order[@]}"; do
            ((free > 0)) || break
            if [[ ${state[$step]} != waiting ]] || ! step_can_start "$step"; then
                continue
            fi
            cores=${step_cores[$step]}
            ((cores <= free)) || cores=$free
            step_start "$step" "${step_files[$step]}" "$cores" "$ci_logs/$step.log" pid
            running[$pid]=$step granted[$step]=$cores began[$step]=$SECONDS state[$step]=running
            free=$((free - cores))
            echo "--- $step started on $cores of $budget cores at $SECONDS s"
        done
        ((${#running[@]})) || break
        status=0
        one_ended pid "${!running[@]}" || status=$?
        step=${running[$pid]}
        unset "running[$pid]"
        step_ended "$step"
        free=$((free + granted[$step])) ended[$step]=$((SECONDS - began[$step])) codes[$step]=$status
        if ((status == 0)); then
            state[$step]=passed
        else
            state[$step]=failed
            first_failed=${first_failed:-$step}
        fi
        steps_shown
    done
    for step in "${order[@]}"; do
        [[ ${state[$step]} != waiting ]] || state[$step]="not run"
    done
    steps_shown
    if [[ -n $first_failed ]]; then
        echo "=== the run failed after $SECONDS s: $first_failed failed (status" \
            "${codes[$first_failed]}), its log $ci_logs/$first_failed.log" >&2
        return "${codes[$first_failed]}"
    fi
    echo "=== all steps passed in $SECONDS s: ${order[*]}"
}

# Have the steps that step $1 needs, those of them this run has, passed? (run_steps' state)
step_can_start() {
    local need
    for need in ${step_needs[$1]}; do
        [[ ${state[$need]-passed} == passed ]] || return 1
    done
}

# Shows, in order, the steps that have ended and not been shown yet, up to the first that has
# not ended: its whole log and how it ended; a step not run is named. (run_steps' state)
steps_shown() {
    local step
    while ((shown < ${#order[@]})); do
        step=${order[$shown]}
        case ${state[$step]} in
        passed | failed)
            echo "=== $step"
            cat "$ci_logs/$step.log"
            if [[ ${state[$step]} == passed ]]; then
                echo "=== $step passed in ${ended[$step]} s"
            else
                echo "=== $step failed (status ${codes[$step]}) after ${ended[$step]} s;" \
                    "its log: $ci_logs/$step.log" >&2
            fi
            ;;
        "not run") echo "=== $step not run: $first_failed failed" >&2 ;;
        *) return 0 ;;
        esac
        shown=$((shown + 1))
    done
}
