#!/usr/bin/env bash
# Runs the README's user commands, so that they stay true: every fenced
# block that follows a marker comment
#   <!-- readme-check: CONTEXT; then: CHECK -->
# runs with bash -euo pipefail and must succeed; then CHECK (optional) runs
# in the same folder and must succeed too, with BLOCK_LOG naming a file that
# holds what the block printed. CONTEXT is
#   tree  a copy of this source tree (tracked files and new ones that git
#         does not ignore), the same copy for every tree block, in order;
#   clip  a copy of the sample clip that the tree blocks rebuilt
#         (sample-recording/), with the tree block's build/ on the PATH.
# HOME is a folder of the check's own, so that ~ in a block never reaches
# the real one. Nothing outside a temporary folder is written.
#
# Usage: scripts/readme-check.sh [README]   (default: the tree's README.md)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
readme=$(cd "$(dirname "${1:-$root/README.md}")" && pwd)/$(basename "${1:-$root/README.md}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The marked blocks, each as three files: its context, its check and its text.
blocks=$work/blocks
mkdir -p "$blocks"
awk -v out="$blocks" '
  /^<!-- readme-check: .* -->$/ {
    marker = $0
    sub(/^<!-- readme-check: /, "", marker)
    sub(/ -->$/, "", marker)
    context = marker
    sub(/;.*/, "", context)
    check = ""
    if (index(marker, "; then: ") > 0) check = substr(marker, index(marker, "; then: ") + 8)
    count++
    printf "%s", context > (out "/" count ".context")
    printf "%s", check > (out "/" count ".check")
    printf "" > (out "/" count ".sh")
    marked = 1
    next
  }
  marked && /^```/ && !inside { inside = 1; next }
  inside && /^```$/ { inside = 0; marked = 0; next }
  inside { print > (out "/" count ".sh") }
  marked && !inside && NF { print "a marker is not followed by a fenced block: " $0 > "/dev/stderr"; exit 1 }
' "$readme" || exit 1

count=$(find "$blocks" -name '*.sh' | wc -l)
# A README that lost its markers would pass with nothing run: the user's
# build, the sample and the ffmpeg line must each be among the blocks.
for needed in "cmake --build" "recover-sample.sh" "ffmpeg "; do
  if ! grep -qF -- "$needed" "$blocks"/*.sh 2>/dev/null; then
    echo "FAILED: no marked block of the README runs '$needed'"
    exit 1
  fi
done

# Every line the tool can print is in the README's table: the fixed parts
# (4 characters or more) of each message the product's sources print.
fragments=$(cd "$root" && find driver meta movie audio platform -name '*.cpp' ! -name '*_test.cpp' \
  -exec perl -e '
  undef $/;
  my $lit = qr/"(?:[^"\\]|\\.)*"/;
  my $seq = qr/$lit(?:\s*(?:PRI\w+\s*)?$lit)*/;
  for my $file (@ARGV) {
    open(my $fh, "<", $file) or die "$file: $!";
    my $src = <$fh>;
    my @messages;
    while ($src =~ /\b(?:puts|fputs|printf|fail)\s*\(\s*($seq)/g) { push @messages, $1 }
    while ($src =~ /\{kSection\w+,\s*k\w+,\s*($lit),\s*($lit)\}/g) { push @messages, $1, $2 }
    for my $m (@messages) {
      $m =~ s/%"\s*PRI\w+\s*"/%d/g;  # "%" PRIu64 "
      $m =~ s/"\s*"//g;
      $m =~ s/^"|"$//g;
      $m =~ s/\\n//g;
      for my $part (split /%[-+ #0-9.]*(?:ll|l|z)?[a-z]/, $m) {
        print "$part\n" if length($part) >= 4;
      }
    }
  }' {} + | sort -u)
if [ -z "$fragments" ]; then
  echo "FAILED: no message found in the product's sources"
  exit 1
fi
missing=0
while IFS= read -r fragment; do
  if ! grep -qF -- "$fragment" "$readme"; then
    echo "FAILED: the README's table lacks a line the tool prints: '$fragment'"
    missing=$((missing + 1))
  fi
done <<<"$fragments"
[ "$missing" -eq 0 ] || exit 1
echo "ok: the README names all $(wc -l <<<"$fragments") fixed parts of the tool's lines"

# Every exit code the tool defines has a row of the README's table.
codes=$(sed -n 's/^ *kExit[A-Za-z]* = \([0-9]*\).*/\1/p' "$root/driver/tool_contract.h")
[ -n "$codes" ] || { echo "FAILED: no exit code found in driver/tool_contract.h"; exit 1; }
for code in $codes; do
  grep -Eq "^\| ([0-9]+, )*$code(, [0-9]+)* \|" "$readme" ||
    { echo "FAILED: the README's table of exit codes lacks $code"; exit 1; }
done
echo "ok: the README's table has every exit code: $(echo $codes)"

tree=$work/tree
mkdir -p "$tree" "$work/home"
(cd "$root" && git ls-files -z -c -o --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] && printf '%s\0' "$f"
done | tar --null -T - -cf -) | tar -C "$tree" -xf - || {
  echo "FAILED: copying the source tree"
  exit 1
}

passed=0
failed=0
for n in $(seq 1 "$count"); do
  context=$(cat "$blocks/$n.context")
  check=$(cat "$blocks/$n.check")
  block=$blocks/$n.sh
  case $context in
    tree) folder=$tree ;;
    clip)
      folder=$work/clip-$n
      if [ ! -f "$tree/sample-recording/r_A001C001.MOV" ]; then
        echo "FAILED: block $n needs the sample clip, which no tree block before it rebuilt"
        failed=$((failed + 1))
        continue
      fi
      mkdir "$folder"
      cp "$tree"/sample-recording/{0.mt,A001C001.MOV,A001C001.WAV,r_A001C001.MOV,r_A001C001.WAV} "$folder/"
      ;;
    *)
      echo "FAILED: block $n has an unknown context '$context'"
      failed=$((failed + 1))
      continue
      ;;
  esac
  log=$work/block-$n.log
  first=$(grep -m1 . "$block")
  if (cd "$folder" && HOME=$work/home PATH="$tree/build:$PATH" BLOCK_LOG=$log \
    bash -euo pipefail "$block") >"$log" 2>&1 &&
    (cd "$folder" && HOME=$work/home PATH="$tree/build:$PATH" BLOCK_LOG=$log \
      bash -euo pipefail -c "${check:-true}") >>"$log" 2>&1; then
    passed=$((passed + 1))
    echo "ok: README block $n ($context): $first"
  else
    failed=$((failed + 1))
    echo "FAILED: README block $n ($context): $first"
    sed 's/^/  /' "$log" | tail -40
    [ -n "$check" ] && echo "  (then: $check)"
  fi
done
echo "README: $passed blocks passed, $failed failed"
[ "$failed" -eq 0 ]
