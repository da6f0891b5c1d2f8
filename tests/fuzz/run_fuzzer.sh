#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time from its seed corpus (read only); new inputs go to a scratch
# corpus, a crashing input to the artifacts folder.
# Usage: run_fuzzer.sh FUZZER SEEDS ARTIFACTS SECONDS [CLOSE_FD_MASK, default 1: standard output; 3: also error]
set -euo pipefail
fuzzer=$1 seeds=$2 artifacts=$3 seconds=$4 close_fd_mask=${5:-1}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# -close_fd_mask: the parsers' diagnostic lines would drown the fuzzer's own. The fuzzer's status is taken from
# the pipeline itself (after "|| true" PIPESTATUS would be that of true, and every finding would pass).
set +e
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 -close_fd_mask="$close_fd_mask" \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "$scratch" "$seeds" 2>&1 |
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|==|SUMMARY|ERROR|INFO: Running|#[0-9]+ *DONE|fuzz_[a-z0-9_]+: )|runtime error|Test unit written'
status=${PIPESTATUS[0]}
set -e
echo "$(basename "$fuzzer"): exit $status after ${seconds} s"
exit "$status"
