#!/usr/bin/env bash
# Runs a fuzz target that must report a finding through run_fuzzer.sh, as CTest runs every target, and succeeds
# only when that run fails as a finding must: with a status other than 0 and other than the one that CTest
# counts as skipped.
# Usage: expect_finding.sh FUZZER SEEDS ARTIFACTS CANNOT_RUN_STATUS
set -uo pipefail
bash "$(dirname "$0")/run_fuzzer.sh" "$1" "$2" "$3" 5
status=$?
echo "expect_finding.sh: run_fuzzer.sh ended with $status"
[ "$status" -ne 0 ] && [ "$status" -ne "$4" ]
