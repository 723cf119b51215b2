#!/usr/bin/env bash
# Builds every release artifact into one folder, with a SHA256SUMS file:
#   prorescue_<version>_{amd64,arm64,armhf,i386}.deb   Debian/Ubuntu packages
#   prorescue-<version>-linux-{x86_64,aarch64}.tar.gz  static Linux binaries
#   prorescue-<version>-win64.zip                       Windows
#   prorescue-<version>-macos-universal.tar.gz          macOS, Intel and Apple silicon
# Each holds the tool and prorescue-card, README.md, LICENSE (in a .deb: the
# copyright file) and the man pages prorescue.1 and prorescue-card.1, dated
# by the last commit. The Linux builds are static, so each runs on any
# distribution of its architecture.
#
# Usage: scripts/release.sh [folder]   (default: build-release/artifacts)
# The folder must not exist yet (it is made, and marked as this script's
# own), or be one that an earlier run made; any other folder, the source
# tree included, is refused before anything is built or written. In its own
# folder a run removes only the artifacts an earlier run listed in its marker.
# Build folders go under build-release/, where CMake rebuilds what changed.
# RELEASE_STOP_BEFORE_BUILD=1 takes the folder and stops there (for tests).
# RELEASE_TARGETS makes some of the artifacts: a list drawn from
# "x86_64 i686 armhf aarch64 windows macos" (default: all of them), which
# holds x86_64, whose build makes the man pages of every tarball. The README
# check makes the x86-64 ones alone, to install them as a user would.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
builds=$root/build-release
out=${1:-$builds/artifacts}
all_targets="x86_64 i686 armhf aarch64 windows macos"
targets=${RELEASE_TARGETS:-$all_targets}
for target in $targets; do
  case " $all_targets " in
    *" $target "*) ;;
    *) echo "RELEASE_TARGETS: no target '$target' (there are: $all_targets)" >&2; exit 2 ;;
  esac
done
case " $targets " in
  *" x86_64 "*) ;;
  *) echo "RELEASE_TARGETS must hold x86_64: its build makes every tarball's man pages" >&2; exit 2 ;;
esac
wanted() { case " $targets " in *" $1 "*) return 0 ;; esac; return 1; }
case $out in /*) ;; *) out=$PWD/$out ;; esac  # a folder named as the caller sees it
cd "$root"
while [ "$out" != / ] && [ "${out%/}" != "$out" ]; do out=${out%/}; done  # "dir/" names dir itself
marker=.prorescue-release

refuse() {
  echo "$out $1; nothing was changed." >&2
  echo "Name a folder that does not exist yet, for example: $0 $builds/artifacts" >&2
  exit 2
}
if [ -L "$out" ]; then refuse "is a link"; fi
if [ -e "$out" ]; then
  [ -d "$out" ] || refuse "exists and is not a folder"
  [ "$(cd "$out" && pwd -P)" != "$root" ] || refuse "is the source tree"
  [ -f "$out/$marker" ] || refuse "already exists and was not made by this script"
  # Only the names the marker lists, each a plain file name of an earlier run.
  while IFS= read -r name; do
    case $name in
      '' | .* | */*) refuse "has a marker that lists '$name', which this script never writes" ;;
    esac
  done <"$out/$marker"
  while IFS= read -r name; do rm -f -- "${out:?}/$name"; done <"$out/$marker"
  : >"$out/$marker"
else
  mkdir -p "$out"
  : >"$out/$marker"
fi
out=$(cd "$out" && pwd -P)
if [ -n "${RELEASE_STOP_BEFORE_BUILD:-}" ]; then
  echo "release folder ready: $out"
  exit 0
fi

# Each artifact goes into the folder under its own name, and the name into
# the marker at once, so that a later run can remove exactly what this one
# wrote, even when it stopped halfway.
artifacts=()
publish() {
  local file=$1 name
  name=$(basename "$file")
  cp "$file" "$out/$name"
  grep -qxF -- "$name" "$out/$marker" || echo "$name" >>"$out/$marker"
  artifacts+=("$name")
}

source scripts/deps.sh
source scripts/phases.sh
source scripts/cross-targets.sh
jobs=$(nproc 2>/dev/null || echo 2)
version=$(sed -n 's/^project(prorescue VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

linux_targets=()
for target in x86_64 i686 armhf aarch64; do wanted "$target" && linux_targets+=("$target"); done
packages=(cmake make)
if wanted windows; then packages+=(g++-mingw-w64-x86-64-win32); fi
for target in "${linux_targets[@]}"; do packages+=("$(cross_compiler_package "$target")"); done
ensure_packages "${packages[@]}"

# Dates in the artifacts (the man page's, the package's changelog) are the
# last commit's, so that a release made again from it is the same.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH
if [ -n "$(git status --porcelain 2>/dev/null)" ]; then
  echo "note: the tree has uncommitted changes; these artifacts are not those of a commit"
fi
mkdir -p "$builds"
stage_root=$(mktemp -d "$builds/stage.XXXXXX")
trap 'rm -rf "$stage_root"' EXIT

# A folder holding the tool and prorescue-card beside it, the README, the
# licence and both man pages (as the first Linux build made them from their
# templates), packed as a tarball whose entries are owned by root and dated
# by the last commit.
tarball() {
  local binary=$1 name=$2 stage pages
  stage=$stage_root/$name
  pages=$builds/linux-${linux_targets[0]}/doc
  mkdir "$stage"
  cp "$binary" "$stage/prorescue"
  cp "$(dirname "$binary")/prorescue-card" "$stage/prorescue-card"
  cp README.md LICENSE "$pages/prorescue.1" "$pages/prorescue-card.1" "$stage/"
  chmod 755 "$stage/prorescue" "$stage/prorescue-card"
  chmod 644 "$stage/README.md" "$stage/LICENSE" "$stage/prorescue.1" "$stage/prorescue-card.1"
  tar -C "$stage_root" --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" -czf "$stage_root/$name.tar.gz" "$name"
  publish "$stage_root/$name.tar.gz"
}

for target in "${linux_targets[@]}"; do
  build=$builds/linux-$target
  phase "Linux $target"
  build_cross "$target" "$build" -DCMAKE_BUILD_TYPE=Release -DPRORESCUE_TEST_SWITCHES=OFF
  (cd "$build" && quietly cpack -G DEB)
  for deb in "$build"/prorescue_"$version"_*.deb; do publish "$deb"; done
  case $target in
    x86_64 | aarch64)
      quietly cmake --install "$build" --prefix "$build/installed" --strip
      tarball "$build/installed/bin/prorescue" "prorescue-$version-linux-$target"
      ;;
  esac
done

if wanted windows; then
  phase "Windows x86_64"
  build=$builds/windows
  quietly cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DPRORESCUE_TEST_SWITCHES=OFF
  quietly cmake --build "$build" -j"$jobs" --target prorescue prorescue-card
  (cd "$build" && quietly cpack -G ZIP)
  publish "$build/prorescue-$version-win64.zip"
fi

if wanted macos; then
  phase "macOS x86_64 and arm64"
  universal=$(bash scripts/macos-build.sh "$builds/macos" | tail -1)
  tarball "$universal" "prorescue-$version-macos-universal"
fi

(cd "$out" && sha256sum -- "${artifacts[@]}" >"$stage_root/SHA256SUMS")
publish "$stage_root/SHA256SUMS"
echo "Release artifacts in $out:"
printf '%s\n' "${artifacts[@]}"
