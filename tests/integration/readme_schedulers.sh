#!/bin/bash
# Runs the README's scheduler lines without a scheduler, against the example server over wss://:
# the Kubernetes indexed Job's command, taken from the manifest's text with its server, list and
# volume replaced by local ones, once for each completion index; and the Slurm batch script, the
# same text as the README's, once for each of four array tasks. The tasks of each run side by
# side; then every item must have been saved once and the shared archive hold each key once.
# Usage: readme_schedulers.sh WSD WSD_EXAMPLE_SERVER README EXAMPLES
set -euo pipefail

wsd=$(realpath "$1")
server=$(realpath "$2")
readme=$3
examples=$(realpath "$4")
# shellcheck source-path=SCRIPTDIR source=example_server.sh
. "$(dirname "$0")/example_server.sh"

# The text of the README's fenced block that holds $1, without its fences.
fenced_block() {
    awk -v needle="$1" '
        /^```/ {
            if (inside && found) { printf "%s", block; exit }
            inside = !inside; block = ""; found = 0; next
        }
        inside { block = block $0 "\n"; if (index($0, needle)) found = 1 }' "$readme"
}

# Runs the command in the rest of the arguments once for each task 0 to $1 - 1 at the same time,
# in $dir, with $task set to the task's number, its output in $dir/task-N.out.
run_tasks() {
    local count=$1 pids=() index
    shift
    for ((index = 0; index < count; index++)); do
        (cd "$dir" && task=$index timeout 60 "$@" >"$dir/task-$index.out" 2>&1) &
        pids+=($!)
    done
    for ((index = 0; index < count; index++)); do
        status=0
        wait "${pids[index]}" || status=$?
        [ "$status" -eq 0 ] || fail "task $index exited with status $status"
    done
}

check_saved() {
    sh "$examples/slurm/check_saved.sh" "$dir/$1" "$dir/$1/done.txt" "$uri" "$dir/list" \
        "$work/sample.bin" || fail "what the tasks saved (above)"
}

label=server
dir=$work
serve --tls --sample-size 65536 --segment-size 16384
uri=$(head -n 1 "$dir/ready")
SSL_CERT_FILE=$(sed -n 's/^certificate: //p' "$dir/server.out")
export SSL_CERT_FILE
PATH=$(dirname "$wsd"):$PATH

# Kubernetes: the manifest's command with each JOB_COMPLETION_INDEX.
label=kubernetes
dir=$work/$label
mkdir -p "$dir/data"
seq -f 'item_%g' 0 19 >"$dir/list"
manifest=$(fenced_block JOB_COMPLETION_INDEX)
completions=$(sed -n 's/.*completions: \([0-9][0-9]*\).*/\1/p' <<<"$manifest")
[ -n "$completions" ] || fail "no completions: N in the README's manifest"
command=$(sed -n 's/^command: \["sh", "-c", "\(.*\)"\]$/\1/p' <<<"$manifest")
[ -n "$command" ] || fail "no command: [\"sh\", \"-c\", \"...\"] line in the README's manifest"
[[ $command != *[\"\\]* ]] || fail "the manifest's command holds quotes or escapes: $command"
for pair in "wss://media.example.com/=$uri" "/lists/catalogue.txt=$dir/list" "/data/=$dir/data/"; do
    from=${pair%%=*}
    [[ $command == *"$from"* ]] || fail "the manifest's command no longer names $from"
    command=${command//"$from"/"${pair#*=}"}
done
# shellcheck disable=SC2016 # the index is the task's, expanded by the shell the task runs
run_tasks "$completions" sh -c 'JOB_COMPLETION_INDEX=$task exec sh -c "$0"' "$command"
check_saved data
echo "$label: $completions completions: ok"

# Slurm: the README's script is examples/slurm/fetch.sh, run with each SLURM_ARRAY_TASK_ID.
label=slurm
dir=$work/$label
mkdir "$dir"
seq -f 'item_%g' 0 9 >"$dir/list"
script=$examples/slurm/fetch.sh
[ "$(fenced_block SLURM_ARRAY_TASK_ID)" = "$(cat "$script")" ] ||
    fail "the README's Slurm lines differ from $script"
# shellcheck disable=SC2016 # as above
run_tasks 4 sh -c 'SLURM_ARRAY_TASK_ID=$task SLURM_ARRAY_TASK_COUNT=4 exec sh "$@"' sh \
    "$script" "$uri" "$dir/list" "$dir/out/"
check_saved out
echo "$label: 4 array tasks: ok"
