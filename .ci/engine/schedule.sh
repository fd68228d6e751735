# shellcheck shell=bash
# Sourced by .ci/run: the steps run side by side within the cores this run may use. A step
# starts, in the table's order, once every step it needs (of those the run has) has passed and
# a core is free; it gets as many of the free cores as the table gives it, and is killed once it
# has run for its row's limit. Each step's output goes to its own log, shown whole once it and
# every step above it have ended. A failed step stops only the steps that need it, which are
# named as not run; with ci_fail_fast set, it stops every step not yet started.

# shellcheck source=.ci/lib.sh
. .ci/lib.sh

ci_logs=build-ci/logs/steps
ci_fail_fast=${ci_fail_fast-}

# The step table's cells, step name => cell, which .ci/run reads from .ci/steps.table.
declare -A step_files step_needs step_cores step_limits

# How the run goes, which run_steps keeps and its helpers read: the steps in the table's order,
# how many of them have been shown, the first that failed, and by step its state (waiting,
# running, passed, failed, "timed out", "not run"), why it did not run, its seconds and its
# status.
run_order=()
run_shown=0
run_first_failed=
declare -A step_state=() step_why=() step_seconds=() step_codes=()

# The cores this run may use: nproc's (which heeds taskset), or fewer where the CPU time of
# this process's cgroup or of one above it is limited to fewer (cgroup v2's cpu.max, v1's CFS
# quota), as a container's often is.
cores_usable() {
    local cores controllers path hierarchy dir quota period
    cores=$(nproc)
    while IFS=: read -r _ controllers path; do
        if [[ -z $controllers ]]; then
            hierarchy=/sys/fs/cgroup
            [[ -e $hierarchy/cgroup.controllers ]] || hierarchy=/sys/fs/cgroup/unified
        elif [[ ,$controllers, == *,cpu,* ]]; then
            hierarchy=/sys/fs/cgroup/$controllers
            [[ -d $hierarchy ]] || hierarchy=/sys/fs/cgroup/cpu
        else
            continue
        fi
        dir=$hierarchy${path%/}
        while [[ $dir == "$hierarchy"* ]]; do
            quota='' period=''
            if [[ -r $dir/cpu.max ]]; then
                read -r quota period <"$dir/cpu.max"
            elif [[ -r $dir/cpu.cfs_quota_us && -r $dir/cpu.cfs_period_us ]]; then
                quota=$(<"$dir/cpu.cfs_quota_us") period=$(<"$dir/cpu.cfs_period_us")
            fi
            if [[ $quota =~ ^[1-9][0-9]*$ && $period =~ ^[1-9][0-9]*$ ]] &&
                (((quota + period - 1) / period < cores)); then
                cores=$(((quota + period - 1) / period))
            fi
            [[ $dir != "$hierarchy" ]] || break
            dir=${dir%/*}
        done
    done </proc/self/cgroup
    echo "$cores"
}

# Runs the steps named, which are in the table's order; the last lines it prints say how the
# run went, each failed step with its log, in the table's order, and its status is the first
# of those's.
run_steps() {
    local budget free step cores pid status failed=()
    local -A running=() granted=() began=()
    run_order=("$@") run_shown=0 run_first_failed=
    step_state=() step_why=() step_seconds=() step_codes=()
    budget=$(cores_usable) free=$budget
    for step in "${run_order[@]}"; do step_state[$step]=waiting; done
    mkdir -p "$ci_logs"
    echo "=== on $budget cores${ci_fail_fast:+, stopping at the first failure}: ${run_order[*]}"
    while :; do
        for step in "${run_order[@]}"; do
            [[ ${step_state[$step]} == waiting ]] || continue
            if is_step_stopped "$step" "step_why[$step]"; then
                step_state[$step]="not run"
                continue
            fi
            if ((free == 0)) || ! is_step_ready "$step"; then
                continue
            fi
            cores=${step_cores[$step]}
            ((cores <= free)) || cores=$free
            step_start "$step" "${step_files[$step]}" "$cores" "${step_limits[$step]}" \
                "$ci_logs/$step.log" pid
            running[$pid]=$step granted[$step]=$cores began[$step]=$SECONDS step_state[$step]=running
            free=$((free - cores))
            echo "--- $step started on $cores of $budget cores at $SECONDS s"
        done
        ((${#running[@]})) || break
        status=0
        wait_for_one pid "${!running[@]}" || status=$?
        step=${running[$pid]}
        unset "running[$pid]"
        remove_step_work "$step"
        free=$((free + granted[$step])) step_seconds[$step]=$((SECONDS - began[$step])) step_codes[$step]=$status
        if ((status == 0)); then
            step_state[$step]=passed
        else
            step_state[$step]=failed
            ((${step_seconds[$step]} < ${step_limits[$step]})) || step_state[$step]="timed out"
            run_first_failed=${run_first_failed:-$step}
        fi
        show_ended_steps
    done
    show_ended_steps
    [[ -n $run_first_failed ]] || { echo "=== all steps passed in $SECONDS s: ${run_order[*]}"; return 0; }
    for step in "${run_order[@]}"; do
        [[ ${step_state[$step]} == failed || ${step_state[$step]} == "timed out" ]] || continue
        failed+=("$step")
        echo "=== ${step_state[$step]}: $step (status ${step_codes[$step]}), its log $ci_logs/$step.log" >&2
    done
    echo "=== the run failed after $SECONDS s: ${#failed[@]} of ${#run_order[@]} steps failed," \
        "${failed[*]}" >&2
    return "${step_codes[${failed[0]}]}"
}

# Have the steps that step $1 needs, those of them this run has, passed? (run_steps' state, above)
is_step_ready() {
    local need
    for need in ${step_needs[$1]}; do
        [[ ${step_state[$need]-passed} == passed ]] || return 1
    done
}

# Is step $1 not to run, since a step it needs failed or did not run, or, with ci_fail_fast,
# since a step failed? Why goes in variable $2. (run_steps' state, above)
is_step_stopped() {
    local need
    for need in ${step_needs[$1]}; do
        case ${step_state[$need]-passed} in
        failed | "timed out") printf -v "$2" '%s' "$need ${step_state[$need]}" && return 0 ;;
        "not run") printf -v "$2" '%s' "$need not run" && return 0 ;;
        esac
    done
    [[ -n $ci_fail_fast && -n $run_first_failed ]] || return 1
    printf -v "$2" '%s' "$run_first_failed ${step_state[$run_first_failed]}, and the run stops at the first failure"
}

# Shows, in order, the steps that have ended and not been shown yet, up to the first that has
# not ended: its whole log and how it ended; a step not run is named, with why. (run_steps'
# state, above)
show_ended_steps() {
    local step
    while ((run_shown < ${#run_order[@]})); do
        step=${run_order[$run_shown]}
        case ${step_state[$step]} in
        passed | failed | "timed out")
            echo "=== $step"
            cat "$ci_logs/$step.log"
            case ${step_state[$step]} in
            passed) echo "=== $step passed in ${step_seconds[$step]} s" ;;
            failed)
                echo "=== $step failed (status ${step_codes[$step]}) after ${step_seconds[$step]} s;" \
                    "its log: $ci_logs/$step.log" >&2
                ;;
            *)
                echo "=== $step timed out: killed at its limit of ${step_limits[$step]} s" \
                    "(status ${step_codes[$step]}); its log: $ci_logs/$step.log" >&2
                ;;
            esac
            ;;
        "not run") echo "=== $step not run: ${step_why[$step]}" >&2 ;;
        *) return 0 ;;
        esac
        run_shown=$((run_shown + 1))
    done
}
