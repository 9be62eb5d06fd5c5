#!/usr/bin/env bash
# Runs fetch.sh under a real Slurm on this machine: a one-node cluster of its own (munged,
# slurmctld and slurmd with their key, configuration, state and logs in a scratch folder, nothing
# in /etc), a list of 40 items from the example server on loopback, `sbatch --array=0-3 --wait`,
# then checks that each item was saved once, byte for byte, and that the shared archive holds
# each key once. Installs Debian's slurm-wlm and munge when they are missing (as root).
#
# Exit status: 0 when the check passes, 77 when Slurm cannot run here (the reason is printed:
# not root, the packages cannot be installed, a daemon does not start), 130 and 143 after SIGINT
# and SIGTERM (the job cancelled, the daemons stopped), anything else a failure.
# Environment: BUILD_DIR (default build, built by scripts/build.sh when wsd is missing there).
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$repo/build}
items=40
tasks=4

skip() {
    echo "slurm: skipped: $*" >&2
    exit 77
}

[ "$(id -u)" -eq 0 ] || skip "slurmd starts jobs as their users, so it needs root: run this as root"

missing=""
for package in slurm-wlm munge; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
if [ -n "$missing" ]; then
    echo "slurm: installing$missing"
    # shellcheck disable=SC2086 # the list is meant to split
    { apt-get update -q && DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends $missing; } >&2 ||
        skip "could not install$missing"
fi

if [ ! -x "$build/src/wsd" ] || [ ! -x "$build/tools/wsd-example-server" ]; then
    "$repo/scripts/build.sh" >&2
fi

# Other users must reach munged's socket through the folder, so it is 0711.
work=$(mktemp -d "${TMPDIR:-/tmp}/wsd-slurm-XXXXXX")
chmod 0711 "$work"
mkdir "$work/munge" "$work/state" "$work/spool" "$work/log" "$work/out"
pids=()

# Stops what this script started, last first, each by its process id, within a bound.
cleanup() {
    # A job still on record was cut short: it goes first.
    if [ -s "$work/job" ]; then
        timeout 10 scancel "$(cut -d';' -f1 "$work/job")" 2>/dev/null || true
    fi
    local index pid
    for ((index = ${#pids[@]} - 1; index >= 0; index--)); do
        pid=${pids[index]}
        kill "$pid" 2>/dev/null || continue
        for _ in $(seq 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Polls the command in the rest of the arguments for $2 seconds at most, while the process $1
# runs; on failure skips, naming the log $3.
await() {
    local pid=$1 deadline=$((SECONDS + $2)) log=$3
    shift 3
    until "$@" >/dev/null 2>&1; do
        if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
            tail -n 20 "$log" >&2 || true
            skip "$(basename "$log" .log) did not start (its log's end is above)"
        fi
        sleep 0.2
    done
}

# A TCP port on loopback where nothing listens, from a random start.
free_port() {
    local port
    for ((port = 20000 + RANDOM % 20000; port < 65000; port++)); do
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return
        fi
    done
    skip "no free TCP port on loopback"
}

socket=$work/munge/munge.socket
mungekey --create --keyfile="$work/munge/munge.key"
chmod 0400 "$work/munge/munge.key"
munged --foreground --socket="$socket" --key-file="$work/munge/munge.key" \
    --pid-file="$work/munge/munged.pid" --log-file="$work/log/munged.log" \
    --seed-file="$work/munge/munged.seed" >>"$work/log/munged.log" 2>&1 &
pids+=($!)
munge_works() { munge -n -S "$socket" | unmunge -S "$socket"; }
await "${pids[-1]}" 10 "$work/log/munged.log" munge_works

# One node, this machine under its short name, reached on loopback. Processes are tracked
# through /proc and nothing is accounted, so that no cgroup is needed (containers often have none).
host=$(uname -n)
host=${host%%.*}
controller_port=$(free_port)
node_port=$(free_port)
export SLURM_CONF=$work/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=wsd
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SwitchType=switch/none
MpiDefault=none
MailProg=/bin/true
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmdParameters=config_overrides
ReturnToService=2
NodeName=$host NodeAddr=127.0.0.1 CPUs=$tasks State=UNKNOWN
PartitionName=local Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF

# slurmd loads a cgroup plugin whatever the other plugins are: given an empty hierarchy of its
# own (in cgroup.conf, which is read from beside slurm.conf), it leaves the machine's cgroups
# alone and starts where there are none.
mkdir -p "$work/cgroup/systemd"
cat >"$work/cgroup.conf" <<EOF
CgroupPlugin=cgroup/v1
CgroupMountpoint=$work/cgroup
CgroupAutomount=no
EOF

slurmctld -D >>"$work/log/slurmctld.log" 2>&1 &
pids+=($!)
controller_up() { scontrol ping | grep -q 'is UP'; }
await "${pids[-1]}" 20 "$work/log/slurmctld.log" controller_up

slurmd -D -N "$host" >>"$work/log/slurmd.log" 2>&1 &
pids+=($!)
node_idle() { [ "$(sinfo -h -n "$host" -o %T)" = idle ]; }
await "${pids[-1]}" 30 "$work/log/slurmd.log" node_idle

# 40 items of 256 KiB over wss://, the example server's certificate trusted by every task.
"$build/tools/wsd-example-server" --tls --sample-size 262144 --segment-size 65536 \
    --write-sample "$work/sample.bin" --ready-file "$work/ready" >"$work/server.out" 2>&1 &
pids+=($!)
server_ready() { [ -s "$work/ready" ]; }
for _ in $(seq 100); do
    server_ready && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
done
if ! server_ready; then
    cat "$work/server.out" >&2
    echo "slurm: the example server did not start" >&2
    exit 1
fi
uri=$(head -n 1 "$work/ready")
SSL_CERT_FILE=$(sed -n 's/^certificate: //p' "$work/server.out")
export SSL_CERT_FILE
seq -f 'item_%g' 0 $((items - 1)) >"$work/list"

# The tasks run wsd from the build with this environment; their output is kept for a failure.
export PATH=$build/src:$PATH
# sbatch waits in the background, so that a signal to this script is handled at once.
timeout 120 sbatch --array=0-$((tasks - 1)) --wait --parsable --chdir="$work" \
    --output="$work/log/task-%a.out" "$repo/examples/slurm/fetch.sh" \
    "$uri" "$work/list" "$work/out/" >"$work/job" &
pids+=($!)
status=0
wait "${pids[-1]}" || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 20 "$work"/log/task-*.out >&2 || true
    echo "slurm: sbatch exited with status $status" >&2
    exit 1
fi
rm "$work/job"

if ! result=$(sh "$repo/examples/slurm/check_saved.sh" "$work/out" "$work/out/done.txt" "$uri" \
    "$work/list" "$work/sample.bin"); then
    tail -n 20 "$work"/log/task-*.out >&2 || true
    exit 1
fi
echo "slurm: $tasks array tasks: $result"
