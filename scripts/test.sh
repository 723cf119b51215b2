#!/usr/bin/env bash
# Installs whatever is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# One clock and one table of phases for this script and those it calls.
export PRORESCUE_RUN_START
PRORESCUE_RUN_START=$(date +%s)
export PRORESCUE_PHASE_LOG
PRORESCUE_PHASE_LOG=$(mktemp)
source scripts/phases.sh
compiler_cache_figures() {
  command -v ccache >/dev/null && [ -n "${CCACHE_DIR:-}" ] || return 0
  echo "compiler cache: $(ccache --show-stats 2>/dev/null | sed -n 's/^ *\(Hits\|Misses\): *\([0-9]* \/ *[0-9]*\).*/\1 \2/p' | paste -sd, -)"
}
trap 'phase_table; compiler_cache_figures; rm -f "$PRORESCUE_PHASE_LOG"' EXIT
source scripts/deps.sh
source scripts/readers.sh
phase "installs (what is missing)"
source scripts/cross-targets.sh
# Everything the run and the scripts it calls need, in one install: one
# fetch of the package lists and one pass of the package triggers, rather
# than one per script as each finds its part missing.
needed=(cmake make g++ libgtest-dev ffmpeg man-db python3 ccache)
# The offload record's checks: xmllint with the ASC MHL schemas, and the
# format's reference implementation (tests/third_party/ascmhl), which runs
# with Debian's Python and these packages; xxhsum (xxhash) checks our hashes.
needed+=(xxhash libxml2-utils python3-click python3-lxml python3-packaging python3-pathspec
  python3-requests python3-xxhash python3-dateutil)
# The report's tests open its page in a real browser (headless Chromium)
# and read the PDF it prints with poppler's tools.
needed+=(chromium poppler-utils)
# Debian's own checks of the .deb (scripts/check-release.sh).
needed+=(lintian)
# The card file systems the end-to-end tests mount through FUSE: exFAT,
# FAT32 and NTFS, each with the tool that makes its images.
needed+=(exfat-fuse exfatprogs fusefat dosfstools ntfs-3g)
# The Windows lane: MinGW-w64 cross-builds prorescue.exe, Wine runs it.
needed+=(g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64 wine64)
# The sanitizers and fuzzers (scripts/reliability.sh), the release's and
# the cross-check's compilers.
needed+=(clang)
for target in i686 armhf aarch64 s390x; do needed+=("$(cross_compiler_package "$target")"); done
ensure_packages "${needed[@]}"
ensure_qemu_user
ensure_readers "$PWD"

# Each piece of work once. Every build of the run compiles through one
# compiler cache, so that a unit compiled with the same flags for another
# build folder (the tests' and the plain build, the sample's, the release
# and the lanes that run its programs) is compiled once. Paths under the
# tree are taken relative to it (base_dir), so that the README check's copy
# of the tree compiles what this tree did from the cache.
export CCACHE_DIR=$PWD/build-ccache CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
export CMAKE_CXX_COMPILER_LAUNCHER=ccache
ccache --zero-stats >/dev/null
# The ProRes and sound clips the tests encode with ffmpeg, in one cache for
# every build that runs them (keyed by ffmpeg's version and the arguments).
export PRORESCUE_FIXTURE_CACHE=$PWD/build-fixtures

jobs=$(nproc 2>/dev/null || echo 2)
# The tests' own folder, as scripts/dev-test.sh builds it: build/ stays as
# its user configured it.
phase "build (build-tests)"
cmake -S . -B build-tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRORESCUE_TESTS=ON
cmake --build build-tests -j"$jobs"
# Every test but the Windows lane's, which runs further down.
phase "test suite (ctest -LE windows)"
run_ctest --test-dir build-tests --output-on-failure -j"$jobs" -LE windows

# A plain machine has no GoogleTest: the tool alone must still configure and
# build, and asking for the tests there must be an error. (A user's build
# builds the tool alone whether or not GoogleTest is there: the README check
# below holds the README's build to that.)
phase "build without GoogleTest (build-nogtest)"
cmake --fresh -S . -B build-nogtest -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
cmake --build build-nogtest -j"$jobs" >/dev/null
test -x build-nogtest/prorescue && test ! -e build-nogtest/prorescue_tests
if asked=$(cmake --fresh -S . -B build-nogtest/asked -DPRORESCUE_TESTS=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1); then
  echo "PRORESCUE_TESTS=ON without GoogleTest configured anyway"
  exit 1
fi
# A newcomer without GoogleTest is told what to install, in one line.
if ! grep -q '^ *apt-get update && apt-get install .*libgtest-dev' <<<"$asked"; then
  echo "$asked"
  echo "asking for the tests without GoogleTest does not say what to install"
  exit 1
fi
echo "built without GoogleTest; asking for the tests there fails and says what to install"

# The README's first command: a sample folder rebuilt; a folder it did not make is refused.
phase "sample recording"
sample=$(mktemp -d)
mkdir "$sample/user"
echo "keep me" >"$sample/user/notes.txt"
if bash scripts/recover-sample.sh "$sample/user" >/dev/null 2>&1 ||
  [ "$(ls -A "$sample/user")" != notes.txt ]; then
  echo "recover-sample.sh wrote into a folder it did not make"
  exit 1
fi
bash scripts/recover-sample.sh "$sample/new" >"$sample/log" 2>&1 || { cat "$sample/log"; exit 1; }
grep -q '^nb_read_packets=48$' "$sample/log" || { cat "$sample/log"; exit 1; }
bash scripts/recover-sample.sh "$sample/new" >"$sample/log" 2>&1 || { cat "$sample/log"; exit 1; }
rm -rf "$sample"
echo "recover-sample.sh rebuilds its sample, again in its own folder, and refuses another"

# Installing waits while another package manager holds apt's lock (a fresh
# machine's automatic updates): the lock is held here for a few seconds while
# an install that changes nothing runs.
phase "installs wait for apt's lock"
if [ "$(id -u)" -ne 0 ] || ! command -v python3 >/dev/null; then
  echo "skipped: holding apt's lock needs root and python3"
else
  held=$(mktemp)
  python3 -c 'import fcntl, time
lock = open("/var/lib/dpkg/lock-frontend", "w")
fcntl.lockf(lock, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(8)' >"$held" &
  holder=$!
  until grep -q held "$held" || ! kill -0 "$holder" 2>/dev/null; do sleep 0.2; done
  grep -q held "$held" || { echo "could not hold apt's lock"; exit 1; }
  # An installed package taken for a missing one: apt-get takes the lock and changes nothing.
  waited=$( (package_installed() { return 1; } && apt_lists_fresh=yes && ensure_packages coreutils) 2>&1) ||
    { echo "$waited"; exit 1; }
  wait "$holder"
  rm -f "$held"
  [ "$(grep -c "Another package manager is running" <<<"$waited")" = 1 ] || { echo "$waited"; exit 1; }
  echo "an install waited for the lock, with one line saying so"
fi

phase "man page"
man_warnings=$(man --warnings -l build-tests/doc/prorescue.1 2>&1 >/dev/null)
[ -z "$man_warnings" ] || { echo "$man_warnings"; exit 1; }
grep -q '^\.TH PRORESCUE 1 [0-9-]* "prorescue [0-9.]*" ' build-tests/doc/prorescue.1 ||
  { echo "the built man page has no version or date"; exit 1; }
echo "the built man page renders without warnings, with its version and date"

# Every command of the README's user part that can run here, in a copy of
# the tree: the build, the install, the sample, the frame count, the ffmpeg line.
phase "README commands"
bash scripts/readme-check.sh

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer, and a
# bounded run of each fuzz target (FUZZ_SECONDS, default 60 each).
bash scripts/reliability.sh

# The Windows executable, cross-built and run under Wine by the end-to-end
# suites and against the Linux build.
phase "Windows lane (ctest -L windows)"
run_ctest --test-dir build-tests --output-on-failure -j"$jobs" -L windows

# Every release artifact, and what each holds.
phase "release artifacts (build-release)"
bash scripts/release.sh
phase "release checks (check-release.sh)"
bash scripts/check-release.sh

# The process-driving tests against the 32-bit, arm64 and big-endian builds.
phase "cross-check"
CROSS_BUILDS=build-release bash scripts/cross-check.sh build-tests/prorescue_tests
