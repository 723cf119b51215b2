#!/usr/bin/env bash
# A developer's everyday command: installs what the tests need and is
# missing, builds the tool with its tests in build-tests/ and runs the fast
# lane. build/ stays as its user configured it (a Release build for cpack
# must not turn into a test build); a second run rebuilds only what changed.
#
# Usage: scripts/dev-test.sh [ctest arguments]   (default: -L fast)
#   scripts/dev-test.sh -L fast -R HostileMeta   one suite (-L fast: without
#                                                the Windows lane's copies)
#   scripts/dev-test.sh -LE windows              the fast and slow lanes
# DEV_TEST_STOP_AFTER_CONFIGURE=1 configures build-tests/ and stops there
# (for the README check, which cannot wait for the whole build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"

if command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
  ensure_packages cmake make g++ libgtest-dev ffmpeg
else
  echo "Not Debian or Ubuntu: nothing is installed. The tests need CMake 3.20 or newer," \
    "a C++17 compiler, GoogleTest, ffmpeg and ffprobe."
fi

build=$root/build-tests
jobs=$(nproc 2>/dev/null || echo 2)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# CMake's own output only when it fails: it then says what is missing.
if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRORESCUE_TESTS=ON \
  >"$log" 2>&1; then
  cat "$log" >&2
  echo "Configuring the tests in $build failed." >&2
  exit 1
fi
if [ -n "${DEV_TEST_STOP_AFTER_CONFIGURE:-}" ]; then
  echo "build-tests/ configured: $build"
  exit 0
fi

echo "Building the tool and its tests in $build (the first build takes minutes)"
cmake --build "$build" -j"$jobs"
[ $# -gt 0 ] || set -- -L fast
ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"
