#!/usr/bin/env bash
# Judges sections of the kernel test's results log (written by kernel_test.sh): passes when each
# section is there with at least one "ok:" line and no "FAIL:" line. Exit 77 when the boot was
# skipped, with its reason.
# Usage: kernel_result.sh RESULTS_LOG SECTION...
set -uo pipefail
results=${1:?usage: kernel_result.sh RESULTS_LOG SECTION...}
shift
[ -f "$results" ] || { echo "FAIL: no $results: the kernel_boot test did not run"; exit 1; }
if grep -q '^SKIP: ' "$results"; then
  grep '^SKIP: ' "$results"
  exit 77
fi
status=0
for section in "$@"; do
  lines=$(grep -aF "[$section] " "$results" | grep -a "^\[$section\] ")
  if [ -z "$lines" ]; then
    echo "FAIL: no [$section] lines in $results: the guest stopped before them"
    status=1
    continue
  fi
  echo "$lines"
  if grep -q "^\[$section\] FAIL: " <<<"$lines" || ! grep -q "^\[$section\] ok: " <<<"$lines"; then
    status=1
  fi
done
exit $status
