#!/usr/bin/env bash
# Runs the test lanes again and again beside a CPU hog, as a busy machine
# would run them, and counts what happened: runs, failures, tests that hit
# ctest's time limit (hangs) and the longest test.
#
#   scripts/under-load.sh [BUILD [FAST_ROUNDS [SLOW_ROUNDS]]]
#
# BUILD (default build-tests, as scripts/dev-test.sh makes it) must hold a
# build with the tests. The fast lane runs FAST_ROUNDS times (default 20),
# then the slow lane and the strace-driven suites SLOW_ROUNDS times
# (default 5). The hog is stress-ng --cpu 4 (HOG overrides the command); it
# is stopped when the script ends.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-tests}
fast_rounds=${2:-20}
slow_rounds=${3:-5}
jobs=$(nproc 2>/dev/null || echo 2)
[ -x "$build/prorescue_tests" ] || {
  echo "no $build/prorescue_tests: run scripts/dev-test.sh first" >&2
  exit 2
}

hog=${HOG:-}
if [ -z "$hog" ]; then
  if command -v stress-ng >/dev/null 2>&1; then
    hog="stress-ng --cpu 4 --quiet"
  else
    # Four busy shells stand in for stress-ng where it is not installed.
    hog="sh -c 'for i in 1 2 3 4; do (while :; do :; done) & done; wait'"
  fi
fi
setsid bash -c "exec $hog" >/dev/null 2>&1 &
hog_pid=$!
stop_hog() { kill -- -"$hog_pid" 2>/dev/null; wait "$hog_pid" 2>/dev/null; }
trap stop_hog EXIT
trap 'exit 130' INT TERM
echo "hog: $hog (load average $(cut -d' ' -f1-3 /proc/loadavg))"

logs=$(mktemp -d)
runs=0 failed_runs=0 failures=0 hangs=0 longest=0 longest_name=""
# lane NAME ROUNDS CTEST-ARGS...: runs ctest ROUNDS times and counts.
lane() {
  local name=$1 rounds=$2
  shift 2
  local round log started
  for round in $(seq 1 "$rounds"); do
    log=$logs/$name-$round.log
    started=$SECONDS
    ctest --test-dir "$build" -j"$jobs" --output-on-failure "$@" >"$log" 2>&1
    local code=$?
    runs=$((runs + 1))
    local failed timeouts slowest
    failed=$(grep -c -E '\*\*\*(Failed|Exception)' "$log")
    timeouts=$(grep -c -E '\*\*\*Timeout' "$log")
    slowest=$(grep -E 'Passed|Failed|Timeout' "$log" | grep -E ' [0-9.]+ sec$' |
      awk '{print $(NF-1), $4}' | sort -g | tail -n 1)
    [ "$code" -ne 0 ] && failed_runs=$((failed_runs + 1))
    failures=$((failures + failed))
    hangs=$((hangs + timeouts))
    if [ -n "$slowest" ] && awk -v a="${slowest%% *}" -v b="$longest" 'BEGIN{exit !(a>b)}'; then
      longest=${slowest%% *}
      longest_name=${slowest#* }
    fi
    echo "$name $round/$rounds: exit $code in $((SECONDS - started)) s, failed $failed, timed out $timeouts, load $(cut -d' ' -f1 /proc/loadavg)"
    [ "$code" -ne 0 ] && grep -E '\*\*\*|\(Failed\)' "$log" | head -n 5
  done
}
lane fast "$fast_rounds" -L fast
lane slow "$slow_rounds" -L slow -LE windows
lane strace "$slow_rounds" -R 'ChangingSource|Interruption|ConcurrentRuns|Durability' -LE windows
echo "under load: $runs runs, $failed_runs with a failure ($failures failed tests), $hangs hangs," \
  "longest test $longest s ($longest_name); logs in $logs"
[ "$failed_runs" -eq 0 ]
