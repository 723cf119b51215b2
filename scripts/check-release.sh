#!/usr/bin/env bash
# Checks a folder of release artifacts made by scripts/release.sh: the
# checksums, what each archive and package holds (the licence in every one),
# that every .deb passes lintian with no error or warning, that every Linux
# binary runs (natively or under qemu-user) and the Windows one under Wine,
# and reports a missing "0.mt" exactly as the x86-64 build does, that every
# package installs into a private root, and that the macOS binary is
# universal.
#
# Usage: scripts/check-release.sh [folder]   (default: build-release/artifacts)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/deps.sh
source scripts/cross-targets.sh
dir=$(cd "${1:-build-release/artifacts}" && pwd)
version=$(sed -n 's/^project(prorescue VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
ensure_packages unzip llvm wine64 lintian man-db || exit 1
ensure_qemu_user || exit 1
work=$(mktemp -d)
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  # Only the server of this script's own prefix is stopped.
  if [ -d "$WINEPREFIX" ]; then "$wineserver" -k >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
  fi
}

# The lines and exit code of a binary run in an empty folder, through an
# emulator when one is given.
missing_meta_run() {
  local emulator=$1 binary=$2 empty
  empty=$(mktemp -d "$work/empty.XXXXXX")
  (cd "$empty" && ${emulator:+"$emulator"} "$binary" 2>&1; echo "exit $?")
}

# Runs a Linux binary of target and compares what it prints, byte for byte,
# with the x86-64 build's run.
same_as_native() {
  local target=$1 binary=$2 emulator
  emulator=$(cross_emulator "$target" "$binary") || return 1
  [ "$(missing_meta_run "$emulator" "$binary")" = "$expected" ]
}

same_listing() {
  local expected_list=$1
  shift
  [ "$("$@" | LC_ALL=C sort | tr '\n' ' ')" = "$expected_list" ]
}

# holds "NAME..." COMMAND...: every name is a line of what the command lists.
# Further files (another program's, its page) may be there too.
holds() {
  local names=$1 listing name
  shift
  listing=$("$@") || return 1
  for name in $names; do
    grep -qxF -- "$name" <<<"$listing" || { echo "missing: $name"; return 1; }
  done
}

# A manual page as a build makes it from the tree's (doc/NAME.1): the
# version of this tree and a date (the last commit's, in a release) in its
# title line.
same_man_page() {
  local page=$1 name title
  name=$(basename "$page" .1)
  title=$(tr '[:lower:]' '[:upper:]' <<<"$name")
  grep -Eq "^\.TH $title 1 [0-9]{4}-[0-9]{2}-[0-9]{2} \"prorescue $version\" " "$page" &&
    cmp -s <(sed '/^\.TH /d' "$page") <(sed '/^\.TH /d' "doc/$name.1") &&
    [ -z "$(man --warnings -l "$page" 2>&1 >/dev/null)" ]
}

same_docs() {
  cmp -s "$1/README.md" README.md && cmp -s "$1/LICENSE" LICENSE &&
    same_man_page "$1/prorescue.1" && same_man_page "$1/prorescue-card.1"
}

# The front door, run with no argument, says how it is used and exits 2.
card_usage() {
  local emulator=$1 binary=$2 status=0 out
  out=$(${emulator:+"$emulator"} "$binary" 2>&1) || status=$?
  [ "$status" -eq 2 ] && grep -q 'usage: prorescue-card' <<<"$out"
}

# lintian's tags at every level, and a failure for any error or warning.
lintian_clean() {
  local report status
  report=$(lintian --fail-on error,warning --display-info --pedantic "$1" 2>&1)
  status=$?
  grep -v 'running with root privileges' <<<"$report" | sed 's/^/  /'
  return $status
}

check "SHA256SUMS lists every artifact and each matches" \
  bash -c "cd '$dir' && sha256sum --quiet -c SHA256SUMS &&
    [ \"\$(ls | grep -v '^SHA256SUMS$' | sort)\" = \"\$(awk '{print \$2}' SHA256SUMS | sort)\" ]"

# The reference: the x86-64 tarball's tool, run natively.
native_name=prorescue-$version-linux-x86_64
tar -C "$work" -xzf "$dir/$native_name.tar.gz"
expected=$(missing_meta_run "" "$work/$native_name/prorescue")
check "the x86-64 tool reports a missing 0.mt with exit 1" \
  test "$expected" = "$(printf 'unable read 0.mt\nfailed to read meta.\nexit 1')"

for target in x86_64 aarch64; do
  name=prorescue-$version-linux-$target
  check "$name.tar.gz holds both programs, README.md, LICENSE and their man pages" \
    same_listing "$name/ $name/LICENSE $name/README.md $name/prorescue $name/prorescue-card \
$name/prorescue-card.1 $name/prorescue.1 " \
    tar -tzf "$dir/$name.tar.gz"
  tar -C "$work" -xzf "$dir/$name.tar.gz"
  check "$name: README.md, LICENSE and the man pages are the tree's" same_docs "$work/$name"
  check "$name: the tool runs as the x86-64 one does" same_as_native "$target" "$work/$name/prorescue"
  # The emulator is the one the tool needs: the probe that finds it expects
  # the tool's exit code.
  check "$name: prorescue-card runs and says how it is used" card_usage \
    "$(cross_emulator "$target" "$work/$name/prorescue")" "$work/$name/prorescue-card"
done

for arch in amd64:x86_64 i386:i686 armhf:armhf arm64:aarch64; do
  deb_arch=${arch%%:*}
  target=${arch##*:}
  deb=$dir/prorescue_${version}_$deb_arch.deb
  check "$(basename "$deb") is for $deb_arch" test "$(dpkg-deb -f "$deb" Architecture 2>/dev/null)" = "$deb_arch"
  check "$(basename "$deb") holds both programs, the README, copyright, changelog and man pages" \
    holds "./usr/bin/prorescue ./usr/bin/prorescue-card ./usr/share/doc/prorescue/README.md
      ./usr/share/doc/prorescue/copyright ./usr/share/doc/prorescue/changelog.gz
      ./usr/share/man/man1/prorescue.1.gz ./usr/share/man/man1/prorescue-card.1.gz" \
    bash -c "dpkg-deb -c '$deb' | awk '{print \$6}'"
  check "$(basename "$deb"): every manual page is compressed" \
    bash -c "! dpkg-deb -c '$deb' | awk '{print \$6}' | grep -E '^./usr/share/man/.*[^/]$' | grep -v '\.gz$'"
  check "$(basename "$deb") passes lintian with no error or warning" lintian_clean "$deb"
  # A private root with its own package database: nothing touches this system's.
  instdir=$work/root-$deb_arch
  mkdir -p "$instdir/var/lib/dpkg/info" "$instdir/var/lib/dpkg/updates"
  : >"$instdir/var/lib/dpkg/status"
  check "$(basename "$deb") installs into a private root" \
    quietly dpkg --root="$instdir" --force-architecture --force-not-root --force-script-chrootless \
    --log=/dev/null -i "$deb"
  check "$(basename "$deb"): the installed tool runs as the x86-64 one does" \
    same_as_native "$target" "$instdir/usr/bin/prorescue"
done

zip=$dir/prorescue-$version-win64.zip
check "$(basename "$zip") holds both programs, README.md, LICENSE and the man pages" \
  holds "LICENSE README.md prorescue.1 prorescue.exe prorescue-card.1 prorescue-card.exe" \
  unzip -Z1 "$zip"
mkdir -p "$work/win" && unzip -q "$zip" -d "$work/win"
check "$(basename "$zip"): README.md, LICENSE and the man pages are the tree's" same_docs "$work/win"
# The prefix is made first, so that its first start says nothing on stderr;
# the lines then differ from Linux's only in their CRLF ends.
"$wine" wineboot -i >/dev/null 2>&1
check "$(basename "$zip"): prorescue.exe runs under Wine as the x86-64 tool does" \
  test "$(missing_meta_run "$wine" "$work/win/prorescue.exe" | tr -d '\r')" = "$expected"

mac=prorescue-$version-macos-universal
check "$mac.tar.gz holds both programs, README.md, LICENSE and their man pages" \
  same_listing "$mac/ $mac/LICENSE $mac/README.md $mac/prorescue $mac/prorescue-card \
$mac/prorescue-card.1 $mac/prorescue.1 " tar -tzf "$dir/$mac.tar.gz"
tar -C "$work" -xzf "$dir/$mac.tar.gz"
check "$mac: README.md, LICENSE and the man pages are the tree's" same_docs "$work/$mac"
lipo=$(command -v llvm-lipo || ls /usr/bin/llvm-lipo-* 2>/dev/null | sort -V | tail -1)
for program in prorescue prorescue-card; do
  check "$mac: $program is universal (x86_64 and arm64)" \
    test "$("$lipo" -archs "$work/$mac/$program" 2>/dev/null | xargs)" = "x86_64 arm64"
done

echo "release: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
