#!/usr/bin/env bash
# Runs the whole test suite (every workspace package, as the root `npm test`
# does) N times while every core is kept busy, and prints which tests failed
# in which run: a test that only passes on an idle machine bets on timing.
# A tool for people, not a step of CI.
#
#   scripts/load-check.sh [N]     N runs (default 5)
#
# The busy processes are started here, one per core, and ended by their ids
# when the runs are over (also on Ctrl-C). Each run's TAP output is kept in
# $TMPDIR/calorix-load-check.*/run-<i>.tap.
set -euo pipefail

topDir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
runs=${1:-5}
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [runs]" >&2
  exit 2
fi
cores=$(nproc)
logs=$(mktemp -d "${TMPDIR:-/tmp}/calorix-load-check.XXXXXX")

busy=()
endBusy() {
  local pid
  for pid in "${busy[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${busy[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  busy=()
}
trap endBusy EXIT
trap 'exit 130' INT TERM

for ((i = 0; i < cores; i++)); do
  node -e 'for (;;);' &
  busy+=("$!")
done
echo "load-check: $runs runs of the suite with $cores busy processes (one per core); logs in $logs"

declare -A failures=()
failedRuns=0
for ((run = 1; run <= runs; run++)); do
  tap="$logs/run-$run.tap"
  started=$SECONDS
  status=0
  (cd "$topDir" && node scripts/test.js --test-reporter=tap >"$tap" 2>&1) || status=$?
  # Top-level tests only: their lines start without indentation.
  mapfile -t failed < <(sed -n 's/^not ok [0-9]* - //p' "$tap")
  if [[ $status -eq 0 ]]; then
    echo "run $run: passed in $((SECONDS - started)) s"
    continue
  fi
  failedRuns=$((failedRuns + 1))
  echo "run $run: FAILED (exit $status) in $((SECONDS - started)) s"
  for name in "${failed[@]}"; do
    echo "  not ok: $name"
    failures["$name"]=$((${failures["$name"]:-0} + 1))
  done
done

echo "load-check: $failedRuns of $runs runs failed"
for name in "${!failures[@]}"; do
  echo "  ${failures[$name]}× $name"
done
[[ $failedRuns -eq 0 ]]
