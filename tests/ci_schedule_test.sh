#!/usr/bin/env bash
# The CI's scheduler (.ci/engine/schedule.sh) on made-up steps that pass, fail or hang at once: which
# steps run, which are stopped and why, what the run's last lines and status say.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$top"
# shellcheck source=.ci/engine/schedule.sh
. .ci/engine/schedule.sh
ci_logs=$work/logs
failures=0

# What a made-up step does, by its name's first letter: p passes, f fails with status 3, s fails
# with status 5 after a moment, h hangs.
declare -A behaviour=([p]="echo fine" [f]="echo broken; exit 3" [s]="sleep 0.5; exit 5"
    [h]="echo stuck; exec sleep 60")

# The scheduler's own start, with each step's behaviour for the real one's namespaces.
step_start() {
    timeout --kill-after=1 "$4" bash -c "${behaviour[${1:0:1}]}" >"$5" 2>&1 </dev/null &
    printf -v "$6" %s "$!"
}
remove_step_work() { :; }

# Case $1: the steps of $2, "NAME:NEEDS:LIMIT" each (NEEDS ","-separated), run on 2 cores
# each with ci_fail_fast $3; its lines that say how each step went and how the run ended,
# times as N, and its status must be those of $4, ";" between lines.
expect() {
    local step_row name needs limit got steps=()
    declare -gA step_files=() step_needs=() step_cores=() step_limits=()
    for step_row in $2; do
        IFS=: read -r name needs limit <<<"$step_row"
        steps+=("$name")
        step_files[$name]=- step_needs[$name]=${needs//,/ } step_cores[$name]=2
        step_limits[$name]=$limit
    done
    got=$(ci_fail_fast=$3 run_steps "${steps[@]}" 2>&1 && echo "status 0" || echo "status $?")
    got=$(grep -E '^=== [^ ]+ (passed|failed|timed|not)|^=== (all|the run|failed|timed)|^status' \
        <<<"$got" | sed -E 's/[0-9]+ s\b/N s/g; s/\(status ([0-9]+)\) after N s; its log.*/(status \1)/;
            s/; its log: .*//; s/, its log .*//' | paste -sd ';')
    [[ $got == "$4" ]] && return
    printf 'FAILED: %s\n  got:    %s\n  wanted: %s\n' "$1" "${got//;/$'\n          '}" \
        "${4//;/$'\n          '}"
    failures=$((failures + 1))
}

cores_usable() { echo 4; }
expect "every step passes" "p1::9 p2:p1:9" "" \
    "=== p1 passed in N s;=== p2 passed in N s;=== all steps passed in N s: p1 p2;status 0"
expect "a failure stops what needs it, and what needs that; the rest still runs" \
    "f1::9 p2:f1:9 p3::9 p4:p2:9 p5:p3:9" "" \
    "=== f1 failed (status 3);=== p2 not run: f1 failed;=== p3 passed in N s;=== p4 not run: p2 not run;=== p5 passed in N s;=== failed: f1 (status 3);=== the run failed after N s: 1 of 5 steps failed, f1;status 3"
expect "each failure is listed in the table's order; the status is the first one's there" \
    "s1::9 f2::9 p3::9" "" \
    "=== s1 failed (status 5);=== f2 failed (status 3);=== p3 passed in N s;=== failed: s1 (status 5);=== failed: f2 (status 3);=== the run failed after N s: 2 of 3 steps failed, s1 f2;status 5"
expect "a step still running at its limit is killed and shown as timed out" \
    "h1::1 p2::9 p3:h1:9" "" \
    "=== h1 timed out: killed at its limit of N s (status 124);=== p2 passed in N s;=== p3 not run: h1 timed out;=== timed out: h1 (status 124);=== the run failed after N s: 1 of 3 steps failed, h1;status 124"
cores_usable() { echo 2; }
expect "fail fast: no step starts after the first failure" "f1::9 p2::9" 1 \
    "=== f1 failed (status 3);=== p2 not run: f1 failed, and the run stops at the first failure;=== failed: f1 (status 3);=== the run failed after N s: 1 of 2 steps failed, f1;status 3"
expect "without fail fast, on the same cores, the next step runs" "f1::9 p2::9" "" \
    "=== f1 failed (status 3);=== p2 passed in N s;=== failed: f1 (status 3);=== the run failed after N s: 1 of 2 steps failed, f1;status 3"

((failures == 0)) || { echo "$failures cases failed"; exit 1; }
echo "every case of the scheduler passed"
