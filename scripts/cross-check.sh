#!/usr/bin/env bash
# Builds the tool for i686, armhf, aarch64 and s390x with Debian's cross
# compilers (static), and runs the tests that drive the tool as a process
# against each build: i686 natively, the others under qemu-user. The 32-bit
# builds must handle positions past 4 GiB, and the big-endian one every byte
# order, exactly as the native build does.
#
# Usage: scripts/cross-check.sh [native test binary]
#   The test binary defaults to one built in build-cross/native.
#   CROSS_TARGETS (default "i686 armhf aarch64 s390x") picks the targets.
#   CROSS_BUILDS (default build-cross) holds the builds, one linux-<target>
#   folder each, configured as scripts/release.sh does, so that a folder the
#   release script made is reused as it is and the tests run the shipped tool.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/deps.sh
source scripts/phases.sh
source scripts/cross-targets.sh

targets=${CROSS_TARGETS:-i686 armhf aarch64 s390x}
jobs=$(nproc 2>/dev/null || echo 2)
# The "cross" lane of tests/lanes.txt: the suites that run the tool as a
# process, the one that holds it against the native build, and the golden
# movies, which hold every build to the same bytes. About half a minute a
# target under qemu on a quiet 2-core machine (2026-12-14), most of it the
# ProRes flavours and the 4 GiB scan.
lane_filter() { # lane_filter LANE: the GoogleTest filter of the patterns listed in LANE
  awk -v lane="$1" '/^[^# ]/ {
      for (i = 2; i <= NF; i++) if ($i == lane) {
        p = $1 ~ /\./ ? $1 : $1 ".*:*/" $1 ".*"
        f = f (f == "" ? "" : ":") p
      }
    } END { print f }' tests/lanes.txt
}
filter=${CROSS_FILTER:-$(lane_filter cross)}
# The release builds carry no test switches, so the golden case that forces
# the block-sharing road cannot be forced there; the native lanes run it.
[ -n "${CROSS_FILTER:-}" ] || filter="$filter-GoldenMovies.FramesPlacedBySharedBlocks*"
builds=${CROSS_BUILDS:-build-cross}

packages=(cmake make g++ libgtest-dev ffmpeg)
for target in $targets; do packages+=("$(cross_compiler_package "$target")"); done
ensure_packages "${packages[@]}" || exit 1
ensure_qemu_user || exit 1

tests=${1:-}
if [ -z "$tests" ]; then
  phase "native test binary (build-cross/native)"
  if ! quietly cmake -S . -B build-cross/native -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPRORESCUE_TESTS=ON ||
    ! quietly cmake --build build-cross/native -j"$jobs"; then
    echo "cross-check: FAILED: the native build"
    exit 1
  fi
  tests=build-cross/native/prorescue_tests
fi

failures=()
runnable=()
declare -A emulators
for target in $targets; do
  build=$builds/linux-$target
  phase "$target: build ($build)"
  if ! build_cross "$target" "$build" -DCMAKE_BUILD_TYPE=Release; then
    failures+=("$target build")
    continue
  fi
  emulator=$(cross_emulator "$target" "$build/prorescue") || {
    failures+=("$target: cannot run the tool, natively or under qemu")
    continue
  }
  if [ "$target" = i686 ] && [ -n "$emulator" ]; then
    echo "$target: this kernel cannot run 32-bit x86 programs; running under $emulator"
  fi
  emulators[$target]=$emulator
  runnable+=("$target")
done

# One target's tests run one test at a time, the tool under qemu taking a
# core: the targets run side by side, as many at once as there are cores
# (CROSS_PARALLEL), each with its own log, shown in order once it ends.
parallel=${CROSS_PARALLEL:-$jobs}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
run_target() { # run_target TARGET: its tests, its log, its seconds and exit code
  local target=$1 build=$builds/linux-$1 started=$SECONDS code
  # Under qemu the tool runs many times slower: the tests wait that much
  # longer before they give up on one.
  PRORESCUE_TOOL="$(cd "$build" && pwd)/prorescue" PRORESCUE_TOOL_EMULATOR="${emulators[$target]}" \
    PRORESCUE_TEST_TIME_SCALE=5 \
    "$tests" --gtest_filter="$filter" --gtest_brief=1 >"$logs/$target.log" 2>&1
  code=$?
  echo "$((SECONDS - started)) $code" >"$logs/$target.done"
}
if [ ${#runnable[@]} -gt 0 ]; then
  phase "process-driving tests: ${runnable[*]} ($parallel at a time)"
  for target in "${runnable[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
    echo "$target: started${emulators[$target]:+ under ${emulators[$target]}}"
    run_target "$target" &
  done
  wait
  for target in "${runnable[@]}"; do
    read -r seconds code <"$logs/$target.done" || { seconds=? code=1; }
    echo "-- $target${emulators[$target]:+ under ${emulators[$target]}}:"
    cat "$logs/$target.log"
    if [ "$code" = 0 ]; then
      echo "$target: passed in $seconds s"
    else
      echo "$target: FAILED after $seconds s (exit code $code)"
      failures+=("$target tests")
    fi
  done
fi

if [ ${#failures[@]} -gt 0 ]; then
  printf 'cross-check: FAILED: %s\n' "${failures[@]}"
  exit 1
fi
echo "cross-check: $targets all pass"
