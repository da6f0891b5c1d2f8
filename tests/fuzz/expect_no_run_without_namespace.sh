#!/usr/bin/env bash
# A target that must run isolated, on a machine that allows no new namespace (SHIM refuses unshare): it must
# not fuzz at all, and end with CANNOT_RUN_STATUS (skipped) on a developer's machine and with a failure where
# every test has to run.
# Usage: expect_no_run_without_namespace.sh FUZZER SHIM CANNOT_RUN_STATUS
set -uo pipefail
fuzzer=$1 shim=$2 cannot_run=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
ok=1
for must_run in 0 1; do
  [ "$must_run" -eq 1 ] && expected=1 || expected=$cannot_run
  output=$(LD_PRELOAD="$shim" VELMOR_TESTS_MUST_RUN=$must_run "$fuzzer" -runs=1 "$scratch" 2>&1)
  status=$?
  echo "VELMOR_TESTS_MUST_RUN=$must_run: exit $status (expected $expected)"
  [ "$status" -eq "$expected" ] || ok=0
  grep -q "no network namespace of its own" <<<"$output" || { echo "no reason given:"; echo "$output"; ok=0; }
  if grep -q "INFO: Running" <<<"$output"; then echo "it fuzzed:"; echo "$output"; ok=0; fi
done
[ "$ok" -eq 1 ]
