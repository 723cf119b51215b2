#!/usr/bin/env bash
# Runs the commands the README and doc/building.md show a user, so that
# they stay true: every fenced block that follows a marker comment
#   <!-- readme-check: CONTEXT; env: NAME=VALUE ...; then: CHECK -->
# runs with bash -euo pipefail and must succeed; then CHECK (optional) runs
# in the same folder and must succeed too, with BLOCK_LOG naming a file that
# holds what the block printed and BLOCK_START a file made just before the
# block ran (find -newer "$BLOCK_START" lists what the block changed). The
# env part (optional) sets variables for the block alone. CONTEXT is
#   tree     a copy of this source tree (tracked files and new ones that git
#            does not ignore), the same copy for every tree block, in order;
#   clip     a copy of the sample clip that the tree blocks rebuilt
#            (sample-recording/), with the tree block's build/ on the PATH;
#   release  a folder holding the x86-64 Linux artifacts that
#            scripts/release.sh makes from the copy (the tarball, the .deb
#            and SHA256SUMS), the same folder for every release block, with
#            <version> in the block and its check standing for the tree's
#            version. The block and its check run with a /usr/local of
#            their own, holding the empty folders a fresh Debian has there (a
#            tmpfs in a private mount namespace), so that what they install
#            there reaches nothing outside; where no such
#            namespace can be made (neither root nor user namespaces), the
#            block is skipped and says so.
# HOME is a folder of the check's own, so that ~ in a block never reaches
# the real one. Nothing outside a temporary folder is written.
#
# Usage: scripts/readme-check.sh [README [DOCUMENT...]]
#   (default: the tree's README.md and doc/building.md; the first is the
#   README, which must also name every line and exit code of the tool)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || set -- "$root/README.md" "$root/doc/building.md"
documents=()
for document in "$@"; do
  documents+=("$(cd "$(dirname "$document")" && pwd)/$(basename "$document")")
done
readme=${documents[0]}
version=$(sed -n 's/^project(prorescue VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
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
    if (index(marker, "; then: ") > 0) {
      check = substr(marker, index(marker, "; then: ") + 8)
      marker = substr(marker, 1, index(marker, "; then: ") - 1)
    }
    environment = ""
    if (index(marker, "; env: ") > 0) environment = substr(marker, index(marker, "; env: ") + 7)
    count++
    printf "%s", context > (out "/" count ".context")
    printf "%s", check > (out "/" count ".check")
    printf "%s", environment > (out "/" count ".env")
    printf "%s", FILENAME > (out "/" count ".file")
    printf "" > (out "/" count ".sh")
    marked = 1
    next
  }
  marked && /^```/ && !inside { inside = 1; next }
  inside && /^```$/ { inside = 0; marked = 0; next }
  inside { print > (out "/" count ".sh") }
  marked && !inside && NF { print "a marker is not followed by a fenced block: " $0 > "/dev/stderr"; exit 1 }
' "${documents[@]}" || exit 1

count=$(find "$blocks" -name '*.sh' | wc -l)
# A README that lost its markers would pass with nothing run: the user's
# build, the sample, the ffmpeg line, the developer command and the
# release's checksums and install must each be among the blocks.
for needed in "cmake --build" "recover-sample.sh" "ffmpeg " "scripts/dev-test.sh" \
  "SHA256SUMS" "tar -xzf prorescue-"; do
  if ! grep -qF -- "$needed" "$blocks"/*.sh 2>/dev/null; then
    echo "FAILED: no marked block of ${documents[*]#"$root/"} runs '$needed'"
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
    # A line the core may hand back as text (sayLine(text, format, ...)).
    while ($src =~ /\bsayLine\s*\(\s*\w+\s*,\s*($seq)/g) { push @messages, $1 }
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

# Builds in the copy are the tree's builds: where a compiler cache is in
# use (scripts/test.sh), its paths are taken relative to the copy, so that
# what the tree compiled with the same flags comes from the cache.
[ -z "${CCACHE_BASEDIR:-}" ] || export CCACHE_BASEDIR=$tree

# The release blocks' folder: the x86-64 artifacts, made once from the
# copy, on the first release block.
release=$work/release
make_release() {
  [ -d "$release" ] && return 0
  if ! (cd "$tree" && RELEASE_TARGETS=x86_64 bash scripts/release.sh "$release") \
    >"$work/release.log" 2>&1; then
    tail -40 "$work/release.log" | sed 's/^/  /'
    return 1
  fi
}

# A release block's /usr/local of its own: a private mount namespace as
# root, else a user namespace in which the user is root.
private_usr_local=()
for namespace in "unshare --mount --propagation private" \
  "unshare --map-root-user --mount --propagation private"; do
  if $namespace sh -c 'mount -t tmpfs readme-check /usr/local' 2>/dev/null; then
    read -r -a private_usr_local <<<"$namespace"
    break
  fi
done

# run-block FOLDER BLOCK CHECK [NAME=VALUE...]: the block, with the
# variables given, then its check, both in FOLDER; with PRIVATE_USR_LOCAL
# set, /usr/local is first a tmpfs (in the namespace it runs in) laid out as
# on a fresh Debian, so that a line that would misplace files there (a man
# page in bin) does so here too, for the check to see.
cat >"$work/run-block" <<'EOF_RUN'
folder=$1 block=$2 check=$3
shift 3
private=${PRIVATE_USR_LOCAL:-}
unset PRIVATE_USR_LOCAL
if [ -n "$private" ]; then
  mount -t tmpfs readme-check /usr/local &&
    mkdir -p /usr/local/{bin,etc,games,include,lib,sbin,share/man,src} &&
    ln -s share/man /usr/local/man || exit 1
fi
cd "$folder" || exit 1
env "$@" bash -euo pipefail "$block" && bash -euo pipefail -c "$check" && exit 0
# What the block left in its /usr/local, which is gone once this ends.
if [ -n "$private" ]; then
  echo "/usr/local now holds:"
  find /usr/local -type f -printf '%p\n' | sort
fi
exit 1
EOF_RUN

passed=0
failed=0
skipped=0
for n in $(seq 1 "$count"); do
  context=$(cat "$blocks/$n.context")
  check=$(sed "s/<version>/$version/g" "$blocks/$n.check")
  read -r -a environment <"$blocks/$n.env" || true
  document=$(cat "$blocks/$n.file")
  document=${document#"$root/"}
  block=$blocks/$n.run
  sed "s/<version>/$version/g" "$blocks/$n.sh" >"$block"
  first=$(grep -m1 . "$block")
  path=$tree/build:$PATH
  namespace=()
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
    release)
      folder=$release
      path=/usr/local/bin:$PATH
      if [ ${#private_usr_local[@]} -eq 0 ]; then
        echo "skipped: $document block $n ($context) needs a /usr/local of its own:" \
          "run as root, or where user namespaces are allowed: $first"
        skipped=$((skipped + 1))
        continue
      fi
      if ! make_release; then
        echo "FAILED: $document block $n needs the release artifacts, which scripts/release.sh did not make"
        failed=$((failed + 1))
        continue
      fi
      namespace=("${private_usr_local[@]}" env PRIVATE_USR_LOCAL=1)
      ;;
    *)
      echo "FAILED: $document block $n has an unknown context '$context'"
      failed=$((failed + 1))
      continue
      ;;
  esac
  log=$work/block-$n.log
  start=$work/block-$n.start
  touch "$start"
  if HOME=$work/home PATH=$path BLOCK_LOG=$log BLOCK_START=$start \
    ${namespace[@]+"${namespace[@]}"} bash "$work/run-block" "$folder" "$block" "${check:-true}" \
    ${environment[@]+"${environment[@]}"} >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "ok: $document block $n ($context): $first"
  else
    failed=$((failed + 1))
    echo "FAILED: $document block $n ($context): $first"
    sed 's/^/  /' "$log" | tail -40
    [ -n "$check" ] && echo "  (then: $check)"
  fi
done
echo "${documents[*]#"$root/"}: $passed blocks passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
