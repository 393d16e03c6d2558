#!/usr/bin/env bash
# run_fuzz.sh TARGET CORPUS SCRATCH [libFuzzer options...]
# Runs a fuzz target from the seed corpus CORPUS. New inputs go to SCRATCH (emptied first),
# crash inputs to SCRATCH/crashes/; the checked-in corpus is only read.
set -euo pipefail
target=$1 corpus=$2 scratch=$3
shift 3
rm -rf "$scratch"
mkdir -p "$scratch/new" "$scratch/crashes"
exec "$target" -seed=1 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$scratch/crashes/" "$@" "$scratch/new" "$corpus"
