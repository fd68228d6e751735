# shellcheck shell=bash
# Sourced by .ci/kernelfs.sh: what each row of the kernelfs step must show, as measured, and
# the check of what the VM reported against it.
# shellcheck source=.ci/lib.sh
. .ci/lib.sh

# Row | the program's exit status | the error its message names (none if empty) | the bytes
# the server's side stored | the call on descriptor 1 that failed first. /bin/echo must end
# alike, with its own message ("echo: write error: ERROR"); a share that did not mount fails.
kernelfs_table=(
    "NFSv3, full export|1|No space left on device||close"
    "NFSv3, export over its quota|1|Disk quota exceeded||close"
    "NFSv3, export under its quota|0||Hello\n|none"
    "NFSv3, async export, full|1|No space left on device||close"
    "NFSv4.2, full export|1|No space left on device||close"
    "NFSv4.2, export over its quota|1|Disk quota exceeded||close"
    "NFSv4.2, export under its quota|0||Hello\n|none"
    "NFSv4.2, async export, full|1|No space left on device||close"
    "SMB 3, full share|1|No space left on device||close"
    "SMB 3, share with room|0||Hello\n|none"
    "ext4, user at its quota|1|Disk quota exceeded||write"
    "ext4, user below its quota|0||Hello\n|none"
    "NFSv3, soft mount, server stopped|1|Input/output error||close"
    "NFSv4.2, soft mount, server stopped|1|Input/output error||close"
)

# The fields of a row's expected or reported run, as the VM quotes them: exit status, message,
# stored bytes, failed call.
kernelfs_show() {
    printf 'exit %s, %s, stored %s, failed call: %s' "$@"
}

# Checks the rows that results file $1 holds against the table, printing each beside what was
# expected where they differ; console log $2 is shown if the VM did not finish.
kernelfs_check() {
    local results=$1 console=$2 entry kind row status text stored call failed=() got message expected
    local -A reported=()
    while IFS=$'\t' read -r kind row got; do
        [[ $kind != row ]] || reported[$row]=$got
    done < <(tr -d '\r' <"$results")
    if ! tr -d '\r' <"$results" | grep -qx end; then
        tail -n 60 "$console" >&2
        keep_log "$console"
        err "the VM stopped before its last row"
        failed+=("the VM's end")
    fi
    for entry in "${kernelfs_table[@]}"; do
        IFS='|' read -r row status text stored call <<<"$entry"
        got=${reported[$row]-}
        unset 'reported[$row]'
        if [[ -z $got ]]; then
            err "$row: no result"
            failed+=("$row")
            continue
        fi
        IFS=$'\t' read -ra got <<<"$got"
        say "$row: hello:     $(kernelfs_show "${got[@]:0:4}")"
        say "$row: /bin/echo: $(kernelfs_show "${got[@]:4:4}")"
        message=${text:+Failed to flush stdout: $text}
        expected=("$status" "\"$message\"" "\"$stored\"" "$call")
        message=${text:+echo: write error: $text}
        expected+=("$status" "\"$message\"" "\"$stored\"" "$call")
        if [[ ${got[*]} != "${expected[*]}" ]]; then
            err "$row: FAILED: hello should end with $(kernelfs_show "${expected[@]:0:4}")"
            err "$row: FAILED: /bin/echo should end with $(kernelfs_show "${expected[@]:4:4}")"
            failed+=("$row")
        fi
    done
    for row in "${!reported[@]}"; do
        err "$row: reported, but not in the table"
        failed+=("$row")
    done
    if ((${#failed[@]})); then
        err "failed: $(printf '"%s" ' "${failed[@]}")"
        return 1
    fi
}
