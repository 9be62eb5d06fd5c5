#!/bin/sh
# Slurm job array: sbatch --array=0-7 fetch.sh [URI [LIST [FOLDER]]]
# Each task takes its share of the list; the tasks share one archive of what is saved.
#SBATCH --job-name=wsd-fetch
set -eu
uri=${1:-wss://media.example.com/}
list=${2:-catalogue.txt}
out=${3:-/scratch/media/}
mkdir -p "$out"
wsd -u "$uri" -g https://www.example.org -i "$list" \
    --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" -o "$out" \
    --download-archive "${out%/}/done.txt"
