#!/usr/bin/env bash
# Long fuzzing run by hand: scripts/fuzz.sh TARGET SECONDS [JOBS] [libFuzzer options...]
#   TARGET: chat_records, config_yaml, h1_session, h2_session, client_request, usage_scan
# Builds the clang 16 fuzz build in build-fuzz/, then fuzzes TARGET for SECONDS from its seed
# corpus (tests/fuzz/corpus/TARGET), with JOBS workers (default 1). New inputs collect in
# build-fuzz/fuzz-work/TARGET/corpus; crashes, time-outs and leaks in
# build-fuzz/fuzz-work/TARGET/crashes/. Once fixed, copy each crash input into the seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [JOBS] [libFuzzer options...]" >&2
  exit 2
fi
target=$1 seconds=$2
shift 2
jobs=1
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  jobs=$1
  shift
fi
[ -d "tests/fuzz/corpus/$target" ] || { echo "unknown fuzz target: $target" >&2; exit 2; }
bash scripts/build-fuzz.sh >/dev/null
work=build-fuzz/fuzz-work/$target
mkdir -p "$work/corpus" "$work/crashes"
extra=()
[ "$jobs" -gt 1 ] && extra=(-jobs="$jobs" -workers="$jobs")
exec "build-fuzz/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
  -max_len=8192 -print_final_stats=1 -artifact_prefix="$work/crashes/" "${extra[@]}" "$@" \
  "$work/corpus" "tests/fuzz/corpus/$target"
