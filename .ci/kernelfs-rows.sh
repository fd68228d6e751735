# shellcheck shell=bash
# Sourced by .ci/kernelfs-guest.sh: the rows, run in the VM with realfs's runs and their
# readings. Each row prints one line, tab-separated: "row", its name, then for the program and
# for /bin/echo the exit status, standard error and the bytes the server's side stored (each
# quoted) and the call on descriptor 1 that failed first under strace. The step checks them.
# shellcheck source=.ci/realfs-run.sh
. .ci/realfs-run.sh
# shellcheck source=.ci/kernelfs-smb.sh
. .ci/kernelfs-smb.sh

# Where the step put the program.
kernelfs_program=/hello/bin/hello
# Put before a command, it waits for /run/gate before the exec, with descriptor 1 open.
kernelfs_gate=(sh -c 'while [ ! -e /run/gate ]; do sleep 0.1; done; exec "$@"' sh)

# realfs_run with its arguments, as user $kernelfs_uid where set; the status in run_status.
vm_run() {
    local as=()
    [[ -z ${kernelfs_uid-} ]] ||
        as=(setpriv --reuid="$kernelfs_uid" --regid="$kernelfs_uid" --clear-groups)
    run_status=0
    # shellcheck disable=SC2016 # expanded by that shell
    "${as[@]}" bash -c '. .ci/realfs-run.sh && realfs_run "$@" && exit "$run_status"' \
        bash "$@" || run_status=$?
}

# Folder $2 of row $1, where its runs leave their standard error, traces and status.
vm_runs_folder() {
    printf -v "$1" %s "/tmp/runs/${2//[^A-Za-z0-9]/_}"
}

# Run $2 of the runs in folder $1, with realfs_run's arguments after it; its status kept there.
vm_one() {
    local runs=$1 name=$2
    vm_run "${@:3}"
    echo "$run_status" >"$runs/$name.status"
}

# Row $1's four runs, started side by side, with standard output files created in folder $2:
# the program and /bin/echo, each once as it is and once under strace, each after the command
# after $2 (which execs the rest). The caller waits for them.
vm_runs() {
    local dir=$2 runs name command
    vm_runs_folder runs "$1"
    mkdir -p /tmp/runs
    mkdir -m 777 "$runs"
    for name in hello echo; do
        command=("$kernelfs_program")
        [[ $name == hello ]] || command=(/bin/echo Hello)
        vm_one "$runs" "$name" create "$dir/$name.out" "$runs/$name.err" "" "${@:3}" \
            "${command[@]}" &
        vm_one "$runs" "$name-traced" create "$dir/$name-traced.out" "$runs/$name-traced.err" \
            "$runs/$name.trace" "${@:3}" "${command[@]}" &
    done
}

# Row $1's line, with what its runs left and the bytes folder $2 holds.
vm_report() {
    local store=$2 runs name line=$1
    vm_runs_folder runs "$1"
    for name in hello echo; do
        line+=$'\t'$(<"$runs/$name.status")$'\t'$(quoted "$runs/$name.err" line)
        line+=$'\t'$(quoted "$store/$name.out")$'\t'$(failed_call "$runs/$name.trace")
    done
    printf 'row\t%s\n' "$line"
}

# Row $1: runs writing into folder $2, stored in folder $3, as user $4 where given.
vm_row() {
    kernelfs_uid=${4-} vm_runs "$1" "$2" env
    wait
    vm_report "$1" "$3"
}

# The soft mounts: every run opens its file while the server runs, then waits at the gate
# while the server is stopped.
vm_soft_rows() {
    local vers files=() file
    for vers in 3 4.2; do
        vm_runs "NFSv$vers, soft mount, server stopped" "/net/$vers/room/soft${vers%.*}" \
            "${kernelfs_gate[@]}"
        files+=("/srv/room/soft${vers%.*}/"{hello,hello-traced,echo,echo-traced}.out)
    done
    # Each run created its file before it waits.
    for file in "${files[@]}"; do
        while [[ ! -e $file ]]; do
            sleep 0.1
        done
    done
    rpc.nfsd 0
    touch /run/gate
    wait
    for vers in 3 4.2; do
        vm_report "NFSv$vers, soft mount, server stopped" "/srv/room/soft${vers%.*}"
    done
}

vm_rows() {
    local vers
    for vers in 3 4.2; do
        vm_row "NFSv$vers, full export" "/net/$vers/full/sync" /srv/full/sync
        vm_row "NFSv$vers, export over its quota" "/net/$vers/quota/over" /srv/quota/over
        vm_row "NFSv$vers, export under its quota" "/net/$vers/quota/under" /srv/quota/under
        vm_row "NFSv$vers, async export, full" "/net/$vers/full/async" /srv/full/async
    done
    vm_row "ext4, user at its quota" /srv/local/at /srv/local/at 1000
    vm_row "ext4, user below its quota" /srv/local/below /srv/local/below 1001
    vm_soft_rows
    vm_smb_rows
    echo end
}
