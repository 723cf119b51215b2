#!/usr/bin/env bash
# Speed, disk space, device reads and memory of a whole recovery against the
# plain tools that move the same bytes. Builds a Release tool (and, for
# comparison, the tool of another revision: "today's road"), makes, with the
# recording maker, recordings of real ProRes frames with no index in three
# layouts
#   A  ~1 MB frames, a 2 to 62 KB audio-like chunk after every other one
#   B  ~1 MB frames back to back
#   C  ~330 KB frames (1080p HQ), chunks as in A
# checks that the tool finds every frame, then times alternating rounds of:
#   1. warm page cache, the host's file system: the tool, cp, dd bs=1M (A);
#   2. cold cache, until the data is on the disk: the tool (which flushes its
#      own outputs), cp followed by sync (A);
#   3. block sharing, on loop images of XFS (reflink=1) and btrfs, for each
#      layout, cold and warm: the tool, today's road, cp --reflink=always,
#      cp --reflink=never, a read floor (one 4 KiB read of the block holding
#      each frame's start) and a clone floor (one clone call per frame);
#      with the device bytes the tool reads against the least a scanner must
#      read, the new space each takes, and the tool's system calls;
#   4. a recording without frames: the tool against cat to /dev/null;
#   5. the card-wide front door (prorescue-card) against the tool alone in
#      the same folder (A), warm, with standard error a file and a terminal;
# and reports min, median and max of each, ratios of medians from the same
# run beside their goals, and the tool's peak memory.
# (Slow storage, a delay per request: bench/latency.py, see bench/LATENCY.md.)
#
#   bench/run.sh [rounds]          (default 5)
#
# BENCH_GB        recording size in GB (default 2); the frameless one is half.
# BENCH_TMP       where the recordings are made (default /tmp); sections 1 and
#                 2 run on its file system, and the loop images live there.
# BENCH_SOURCE    the source tree to build (default this repository).
# BENCH_BASELINE  the git revision whose tool is "today's road" in section 3
#                 (default main; "none" leaves it out).
# BENCH_SHARING   the file systems of section 3 (default "xfs btrfs").
# BENCH_SECTIONS  the sections to time (default "1 2 3 4 5"); the recordings
#                 are made and checked whatever is chosen.
#
# Sections 2 and 3 need root (dropping caches, loop mounts); without it they
# are skipped with a line. Everything made is removed on exit.
set -euo pipefail

rounds=${1:-5}
case $rounds in
  '' | *[!0-9]* | 0)
    echo "usage: $0 [rounds]   (rounds: a whole number, at least 1)" >&2
    exit 2
    ;;
esac
repo=$(cd "$(dirname "$0")/.." && pwd)
source_tree=${BENCH_SOURCE:-$repo}
build="$repo/build-bench"
base=${BENCH_TMP:-/tmp}
gb=${BENCH_GB:-2}
baseline_rev=${BENCH_BASELINE:-main}
sharing_fs=${BENCH_SHARING:-xfs btrfs}
sections=" ${BENCH_SECTIONS:-1 2 3 4 5} "
wants() { [[ $sections == *" $1 "* ]]; }
target_bytes=$(awk -v g="$gb" 'BEGIN { printf "%d", g * 1e9 }')
bare_bytes=$((target_bytes / 2))
if ((target_bytes < 20000000)); then
  echo "BENCH_GB=$gb is too small: at least 0.02" >&2
  exit 2
fi

# --- free space: recording A and one copy beside it, the frameless file,
# another layout's recording, and a loop image holding a recording and a
# copy of it, with a margin ---
image_bytes=$((2 * target_bytes + 1024 * 1024 * 1024))
need=$((3 * target_bytes + bare_bytes + image_bytes + 512 * 1000 * 1000))
mkdir -p "$base"
avail=$(df -B1 --output=avail "$base" | tail -1 | tr -d ' ')
if ((avail < need)); then
  echo "not enough free space in $base: $((avail / 1000000)) MB, need $((need / 1000000)) MB" \
    "(set BENCH_TMP or a smaller BENCH_GB)" >&2
  exit 1
fi

source "$repo/scripts/deps.sh"
ensure_packages cmake make g++ ffmpeg time xfsprogs btrfs-progs e2fsprogs coreutils util-linux \
  strace git

# The build folder is the benchmark's own; one configured from another source
# tree is configured afresh (CMake drops only its own cache for that).
source_tree=$(cd "$source_tree" && pwd)
fresh=()
if [ -f "$build/CMakeCache.txt" ] &&
  ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$source_tree" "$build/CMakeCache.txt"; then
  fresh=(--fresh)
fi
cmake "${fresh[@]}" -S "$source_tree" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPRORESCUE_TESTS=OFF >/dev/null
cmake --build "$build" --target prorescue -j2 >/dev/null
tool="$build/prorescue"
# A tree from before the front door has none: section 5 is left out then.
card=""
if cmake --build "$build" --target prorescue-card -j2 >/dev/null 2>&1; then
  card="$build/prorescue-card"
fi
revision=$(git -C "$source_tree" describe --always --dirty 2>/dev/null || echo "$source_tree")
tools="$build/bench_tools"
"${CXX:-g++}" -O2 -std=c++17 -Wall -Wextra -o "$tools" "$repo/bench/bench_tools.cpp"
# The recordings come from this repository's recording maker, whatever the
# tree under test: every revision is measured on the same recordings.
maker_build="$repo/build-bench-maker"
cmake -S "$repo" -B "$maker_build" -DCMAKE_BUILD_TYPE=Release -DPRORESCUE_TESTS=OFF >/dev/null
cmake --build "$maker_build" --target make_recording -j2 >/dev/null
maker="$maker_build/make_recording"

work=$(mktemp -d "$base/prorescue-bench-XXXXXX")
mnt="$work/mnt"
loop=""
unmount_image() {
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt"; fi
  if [ -n "$loop" ]; then losetup -d "$loop" 2>/dev/null || true; fi
  loop=""
  rm -f "$work/fs.img"
}
cleanup() {
  set +e
  unmount_image
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Today's road: the tool of the baseline revision, built from its files alone.
baseline=""
baseline_note="left out (BENCH_BASELINE=none)"
if [ "$baseline_rev" != none ]; then
  baseline_note="left out: revision $baseline_rev could not be built"
  mkdir "$work/baseline-src"
  if git -C "$repo" archive "$baseline_rev" | tar -x -C "$work/baseline-src" 2>/dev/null &&
    cmake -S "$work/baseline-src" -B "$work/baseline-build" -DCMAKE_BUILD_TYPE=Release \
      -DPRORESCUE_TESTS=OFF >/dev/null 2>&1 &&
    cmake --build "$work/baseline-build" --target prorescue -j2 >/dev/null 2>&1; then
    baseline="$work/baseline-build/prorescue"
    baseline_note="$baseline_rev ($(git -C "$repo" rev-parse --short "$baseline_rev"))"
  fi
fi

# make_recording LAYOUT DIR: DIR/A001.mov and DIR/0.mt of real frames, eight
# of ~1 MB (noise makes them large; A and B) or of ~330 KB (C), and
# DIR/frames ("size offset" per frame)
make_recording() {
  local layout=$1 dir=$2 noise=14 junk=chunks
  [ "$layout" = C ] && noise=0
  [ "$layout" = B ] && junk=packed
  mkdir -p "$dir"
  "$maker" --size 1920x1080 --profile 3 --rate 25 --distinct 8 --noise "$noise" --layout "$junk" \
    --bytes "$target_bytes" --tail 131072 --movie A001.mov "$dir" >"$dir/frames"
}

rec="$work/rec"
echo "making recording A of about $gb GB in $work ..."
make_recording A "$rec"
movie="$rec/A001.mov"
movie_bytes=$(stat -c %s "$movie")
frames=$(wc -l <"$rec/frames")
frame_bytes=$(awk '{ s += $1 } END { print s }' "$rec/frames")
largest=$(awk '$1 > m { m = $1 } END { print m }' "$rec/frames")

# The frameless recording: random bytes that never spell the identifier.
bare="$work/bare"
"$maker" --no-frames --size 1920x1080 --profile 3 --rate 25 --bytes "$bare_bytes" \
  --movie A001.mov "$bare" >/dev/null

# --- timing ---
declare -A times spaces reads
rss_kb=()
# timed NAME DIR OUT CMD...: runs CMD in DIR with its output to OUT and adds
# its wall time to NAME's list; its peak RSS is left in $work/rss.
timed() {
  local name=$1 dir=$2 out=$3
  shift 3
  local start end status=0
  start=$(date +%s%N)
  (cd "$dir" && /usr/bin/time -f %M -o "$work/rss" "$@" >"$out") || status=$?
  end=$(date +%s%N)
  times[$name]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", (b - a) / 1e9 }') "
  return $status
}

# Every run of a tool must exit 0 and print exactly the frames made; the
# memory of this road's runs is kept.
check_tool() { # check_tool <exit status> <folder> [no-rss]
  if [ "$1" -ne 0 ] ||
    ! grep ' @ ' "$work/tool.out" | awk '{ print $1, $3 }' | cmp -s - "$2/frames"; then
    echo "the tool in $2 exited $1 or did not find exactly the frames made:"
    diff <(grep ' @ ' "$work/tool.out" | awk '{ print $1, $3 }') "$2/frames" | head -5
    tail -3 "$work/tool.out"
    exit 1
  fi
  [ -n "${3:-}" ] || rss_kb+=("$(cat "$work/rss")")
}

settle() { # removes the outputs made in the folders given, and lets the disk catch up
  local dir
  for dir in "$@"; do
    rm -f "$dir/r_A001.mov" "$dir/c_A001.mov" "$dir/d_A001.mov" "$dir"/l_prorescue-card-*.log
  done
  sync
}

can_drop=no
if [ "$(id -u)" -eq 0 ] && [ -w /proc/sys/vm/drop_caches ]; then can_drop=yes; fi
drop_caches() { sync && echo 3 >/proc/sys/vm/drop_caches; }

# alternate ROUND CONTENDER...: runs the contenders in order, backwards on odd rounds.
alternate() {
  local round=$1
  shift
  local list=("$@") i
  if ((round % 2 == 1)); then
    for ((i = ${#list[@]} - 1; i >= 0; i--)); do "${list[i]}"; done
  else
    for ((i = 0; i < ${#list[@]}; i++)); do "${list[i]}"; done
  fi
}

# 1. warm page cache, one file system
warm_tool() {
  settle "$rec"
  local status=0
  timed warm_tool "$rec" "$work/tool.out" "$tool" || status=$?
  check_tool "$status" "$rec"
}
warm_cp() {
  settle "$rec"
  timed warm_cp "$rec" /dev/null cp A001.mov c_A001.mov
}
warm_dd() {
  settle "$rec"
  timed warm_dd "$rec" /dev/null dd if=A001.mov of=d_A001.mov bs=1M status=none
}
echo "1. warm page cache ..."
cat "$movie" >/dev/null
settle "$rec"
status=0
timed first_run "$rec" "$work/tool.out" "$tool" || status=$?
check_tool "$status" "$rec"
probed=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
  -of csv=p=0 "$rec/r_A001.mov")
if [ "$probed" != "$frames" ]; then
  echo "ffprobe counts $probed packets in the rebuilt movie, not $frames"
  exit 1
fi
rss_kb=()
if wants 1; then
  for ((r = 0; r < rounds; r++)); do alternate "$r" warm_tool warm_cp warm_dd; done
fi
settle "$rec"

# 2. cold cache, until the data is on the disk
cold_tool() {
  settle "$rec"
  drop_caches
  local status=0
  timed cold_tool "$rec" "$work/tool.out" "$tool" || status=$?
  check_tool "$status" "$rec"
  # What the tool left unflushed, if anything, shows here (not counted above).
  timed cold_sync_after_tool "$rec" /dev/null sync
}
cold_cp() {
  settle "$rec"
  drop_caches
  timed cold_cp_sync "$rec" /dev/null sh -c 'cp A001.mov c_A001.mov && sync'
}
cold_note=""
if ! wants 2; then
  cold_note="not chosen (BENCH_SECTIONS)"
elif [ "$can_drop" = yes ]; then
  echo "2. cold cache ..."
  for ((r = 0; r < rounds; r++)); do alternate "$r" cold_tool cold_cp; done
  settle "$rec"
else
  cold_note="skipped: dropping the page cache needs root"
fi

# 3. block sharing on loop images
sectors_read() { awk '{ print $3 }' "/sys/block/${loop#/dev/}/stat"; }
used_bytes() { sync && df -B1 --output=used "$mnt" | tail -1 | tr -d ' '; }
here=""    # the recording folder in the image
prefix=""  # fs-layout, the key of every figure of this image and layout
temp=""    # cold or warm
# shared_run NAME OUT CMD...: a timed run in the image's recording folder,
# cold or warm, with the device bytes it read and the new space it took.
shared_run() {
  local name="$prefix-$temp-$1" out=$2
  shift 2
  settle "$here"
  if [ "$temp" = cold ]; then drop_caches; else cat "$here/A001.mov" >/dev/null; fi
  local before read_before status=0
  before=$(used_bytes)
  read_before=$(sectors_read)
  timed "$name" "$here" "$out" "$@" || status=$?
  reads[$name]+="$((($(sectors_read) - read_before) * 512)) "
  spaces[$name]+="$(($(used_bytes) - before)) "
  return $status
}
sh_tool() {
  local status=0
  shared_run tool "$work/tool.out" "$tool" || status=$?
  check_tool "$status" "$here"
}
sh_baseline() {
  local status=0
  shared_run baseline "$work/tool.out" "$baseline" || status=$?
  check_tool "$status" "$here" no-rss
}
sh_always() { shared_run always /dev/null sh -c 'cp --reflink=always A001.mov c_A001.mov && sync'; }
sh_never() { shared_run never /dev/null sh -c 'cp --reflink=never A001.mov c_A001.mov && sync'; }
sh_read_floor() { shared_run read_floor /dev/null "$tools" read-floor frames A001.mov; }
sh_clone_floor() { shared_run clone_floor /dev/null "$tools" clone-floor frames A001.mov c_A001.mov; }
declare -A minimum made_frames made_frame_bytes calls direct
shared_done=()
sharing_note=""
if ! wants 3; then
  sharing_note="not chosen (BENCH_SECTIONS)"
elif [ "$(id -u)" -ne 0 ]; then
  sharing_note="skipped: loop mounts need root"
else
  contenders=(sh_tool sh_always sh_never sh_read_floor sh_clone_floor)
  [ -n "$baseline" ] && contenders=(sh_tool sh_baseline sh_always sh_never sh_read_floor sh_clone_floor)
  for fs in $sharing_fs; do
    case $fs in
      xfs) mkfs=(mkfs.xfs -q -m reflink=1) ;;
      btrfs) mkfs=(mkfs.btrfs -q) ;;
      *)
        echo "BENCH_SHARING: $fs is not a file system this benchmark knows" >&2
        exit 2
        ;;
    esac
    if ! command -v "${mkfs[0]}" >/dev/null; then
      sharing_note+=" $fs skipped: ${mkfs[0]} is missing."
      continue
    fi
    for layout in A B C; do
      echo "3. $fs, layout $layout ..."
      layout_dir="$rec"
      if [ "$layout" != A ]; then
        layout_dir="$work/rec-$layout"
        make_recording "$layout" "$layout_dir"
      fi
      # A fresh image for each layout, so that no layout inherits another's
      # free-space layout. Its space is taken up front: a sparse image on a
      # disk that other work fills fails writes made into it when they reach
      # the disk, and the tool rightly reports its movie unwritten. Direct
      # I/O to the image: the loop device's reads are the storage's, not the
      # host's page cache.
      if ! fallocate -l "$image_bytes" "$work/fs.img"; then
        sharing_note+=" $fs $layout skipped: no room for its image."
        rm -f "$work/fs.img"
        [ "$layout" != A ] && rm -rf "$layout_dir"
        continue
      fi
      mkdir -p "$mnt"
      "${mkfs[@]}" "$work/fs.img" >/dev/null 2>&1
      loop=$(losetup --find --show --direct-io=on "$work/fs.img" 2>/dev/null ||
        losetup --find --show "$work/fs.img")
      direct[$fs]=$(cat "/sys/block/${loop#/dev/}/loop/dio" 2>/dev/null || echo 0)
      mount "$loop" "$mnt"
      here="$mnt/rec"
      mkdir "$here"
      cp "$layout_dir/0.mt" "$layout_dir/A001.mov" "$layout_dir/frames" "$here/"
      sync
      prefix="$fs-$layout"
      size=$(stat -c %s "$here/A001.mov")
      block=$(stat -f -c %S "$here")
      minimum[$prefix]=$("$tools" minimum "$here/frames" "$size" "$block")
      made_frames[$prefix]=$(wc -l <"$here/frames")
      made_frame_bytes[$prefix]=$(awk '{ s += $1 } END { print s }' "$here/frames")
      for temp in cold warm; do
        [ "$temp" = cold ] && [ "$can_drop" != yes ] && continue
        for ((r = 0; r < rounds; r++)); do alternate "$r" "${contenders[@]}"; done
      done
      # The system calls of one warm run, counted apart from the timed ones.
      settle "$here"
      (cd "$here" && strace -c -f -o "$work/strace.txt" "$tool" >/dev/null)
      calls[$prefix]=$(awk '$NF ~ /^(pread64|read|copy_file_range|pwrite64|write|lseek|fsync)$/ {
          printf "%s %s, ", $NF, $4 } $NF == "total" { printf "%s in all", $4 }' "$work/strace.txt")
      settle "$here"
      unmount_image
      [ "$layout" != A ] && rm -rf "$layout_dir"
      shared_done+=("$prefix")
    done
  done
fi

# 4. without frames
# The tool ends such a run with 6 (no frame found, no movie written).
bare_tool() {
  local status=0
  timed bare_tool "$bare" /dev/null "$tool" || status=$?
  if [ "$status" -ne 6 ] || [ -e "$bare/r_A001.mov" ]; then
    echo "the tool on the recording without frames exited $status, not 6 without a movie"
    exit 1
  fi
}
bare_cat() { timed bare_cat "$bare" /dev/null cat A001.mov; }
if wants 4; then
  echo "4. without frames ..."
  cat "$bare/A001.mov" >/dev/null
  for ((r = 0; r < rounds; r++)); do alternate "$r" bare_tool bare_cat; done
fi

# 5. the front door against the tool alone, recording A, warm; its log holds
# the tool's lines, which must name the same frames
card_alone() {
  settle "$rec"
  local status=0
  timed card_alone "$rec" "$work/tool.out" "$tool" || status=$?
  check_tool "$status" "$rec" no-rss
}
card_door() { # card_door NAME CMD...: the front door, its stderr a file or a terminal
  local name=$1 status=0
  shift
  settle "$rec"
  timed "$name" "$rec" /dev/null "$@" 2>/dev/null || status=$?
  cat "$rec"/l_prorescue-card-*.log >"$work/tool.out"
  check_tool "$status" "$rec" no-rss
}
card_file() { card_door card_file "$card" .; }
card_terminal() { card_door card_terminal script -qec "$card ." /dev/null; }
card_note=""
if ! wants 5; then
  card_note="(not chosen: BENCH_SECTIONS)"
elif [ -n "$card" ]; then
  echo "5. the front door ..."
  command -v script >/dev/null || card_note="(script(1) missing: no terminal runs)"
  contenders=(card_alone card_file)
  [ -z "$card_note" ] && contenders+=(card_terminal)
  for ((r = 0; r < rounds; r++)); do alternate "$r" "${contenders[@]}"; done
  settle "$rec"
else
  card_note="skipped: the tree under test has no prorescue-card"
fi

# --- report ---
stats() { # min median max of a list of numbers
  printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.3f %.3f %.3f", v[1], m, v[NR] }'
}
median() { stats "$1" | awk '{ print $2 }'; }
row() { # row LABEL NAME
  [ -n "${times[$2]:-}" ] || return 0
  read -r lo mid hi <<<"$(stats "${times[$2]}")"
  printf '   %-44s %8s %8s %8s\n' "$1" "$lo" "$mid" "$hi"
}
ratio() { # ratio LABEL NAME NAME [GOAL]
  [ -n "${times[$2]:-}" ] && [ -n "${times[$3]:-}" ] || return 0
  awk -v l="$1" -v a="$(median "${times[$2]}")" -v b="$(median "${times[$3]}")" -v g="${4:-}" '
    BEGIN {
      r = a / b
      goal = g == "" ? "" : sprintf("   (goal <= %s: %s)", g, r <= g + 0 ? "met" : "not met")
      printf "   %-44s %8.3f%s\n", l, r, goal }'
}
heading() { printf '\n%s\n   %-44s %8s %8s %8s\n' "$1" "seconds" min median max; }

echo
echo "prorescue benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), tool at $revision"
echo "machine: $(nproc) cores, $(uname -sr), $base on $(df --output=fstype "$base" | tail -1)," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "recording A: $movie_bytes bytes, $frames frames of $frame_bytes bytes (largest $largest);" \
  "found all $frames by the tool's lines and by ffprobe"
echo "$rounds alternating rounds of each; today's road: $baseline_note"

wants 1 && heading "1. page cache warm, $(df --output=fstype "$base" | tail -1), recording A"
row "prorescue (flushes its outputs)" warm_tool
row "cp (leaves its copy in the page cache)" warm_cp
row "dd bs=1M (the same)" warm_dd
ratio "prorescue / cp" warm_tool warm_cp 1.0
ratio "prorescue / dd" warm_tool warm_dd

if [ -z "$cold_note" ]; then
  heading "2. cold cache, time until the data is on the disk, recording A"
  row "prorescue (flushes its outputs)" cold_tool
  row "cp, then sync" cold_cp_sync
  row "sync after prorescue (not counted)" cold_sync_after_tool
  ratio "prorescue / (cp + sync)" cold_tool cold_cp_sync 1.05
else
  printf '\n2. cold cache: %s\n' "$cold_note"
fi

new_space_goal() { # the goal for new space, in % of the frames' bytes
  case $1 in
    A) echo 0.6 ;;
    B) echo 0.05 ;;
    C) echo 2 ;;
  esac
}
if [ ${#shared_done[@]} -eq 0 ] || [ -n "$sharing_note" ]; then
  printf '\n3. block sharing: %s\n' "${sharing_note:-nothing measured}"
fi
for key in "${shared_done[@]}"; do
  fs=${key%-*}
  layout=${key#*-}
  printf '\n3. block sharing, %s on a loop image (direct I/O), layout %s: %s frames of %s bytes\n' \
    "$fs" "$layout" "${made_frames[$key]}" "${made_frame_bytes[$key]}"
  if [ "${direct[$fs]}" != 1 ]; then
    echo "   (the image's file system could not take direct I/O: device reads may be the host's cache)"
  fi
  if [ -n "${reads[$key-cold-tool]:-}" ]; then
    awk -v r="$(median "${reads[$key-cold-tool]}")" -v m="${minimum[$key]}" 'BEGIN {
      printf "   device bytes read by the tool, cold (median): %.1f MB; the least a scanner reads:", r / 1e6
      printf " %.1f MB: %.2f x   (goal <= 1.2: %s)\n", m / 1e6, r / m, r / m <= 1.2 ? "met" : "not met" }'
  fi
  if [ -n "${reads[$key-cold-read_floor]:-}" ]; then
    awk -v r="$(median "${reads[$key-cold-read_floor]}")" -v m="${minimum[$key]}" 'BEGIN {
      printf "   device bytes read by the read floor, cold (median; the file system'"'"'s own reads included): %.1f MB: %.2f x\n", r / 1e6, r / m }'
  fi
  if [ -n "${reads[$key-cold-baseline]:-}" ]; then
    awk -v r="$(median "${reads[$key-cold-baseline]}")" -v m="${minimum[$key]}" 'BEGIN {
      printf "   device bytes read by today'"'"'s road, cold (median): %.1f MB: %.2f x\n", r / 1e6, r / m }'
  fi
  goal=$(new_space_goal "$layout")
  for who in tool baseline always never; do
    [ -n "${spaces[$key-warm-$who]:-}" ] || continue
    awk -v w="$who" -v s="$(median "${spaces[$key-warm-$who]}")" -v f="${made_frame_bytes[$key]}" \
      -v g="$goal" 'BEGIN {
        label["tool"] = "prorescue"; label["baseline"] = "today'"'"'s road"
        label["always"] = "cp --reflink=always"; label["never"] = "cp --reflink=never"
        goal = w == "tool" ? sprintf("   (goal <= %s%%: %s)", g, 100 * s / f <= g ? "met" : "not met") : ""
        printf "   new space, %-28s %9.2f MB %7.3f%% of the frames%s\n", label[w] ":", s / 1e6, 100 * s / f, goal }'
  done
  echo "   system calls of one warm run: ${calls[$key]}"
  for temp in cold warm; do
    [ -n "${times[$key-$temp-tool]:-}" ] || continue
    if [ "$temp" = cold ]; then
      heading "   cold cache (caches dropped before each run); writers' times include reaching the disk"
    else
      heading "   warm cache (the recording read once before); writers' times include reaching the disk"
    fi
    row "prorescue" "$key-$temp-tool"
    row "today's road" "$key-$temp-baseline"
    row "cp --reflink=always, then sync" "$key-$temp-always"
    row "cp --reflink=never, then sync" "$key-$temp-never"
    row "read floor (a 4 KiB read per frame)" "$key-$temp-read_floor"
    row "clone floor (a clone per frame, flushed)" "$key-$temp-clone_floor"
    if [ "$temp" = cold ]; then
      ratio "prorescue / today's road" "$key-cold-tool" "$key-cold-baseline" 1.0
      ratio "prorescue / read floor" "$key-cold-tool" "$key-cold-read_floor"
    else
      ratio "prorescue / clone floor" "$key-warm-tool" "$key-warm-clone_floor" 1.2
      ratio "prorescue / today's road" "$key-warm-tool" "$key-warm-baseline"
    fi
    ratio "prorescue / cp --reflink=always" "$key-$temp-tool" "$key-$temp-always"
    ratio "prorescue / cp --reflink=never" "$key-$temp-tool" "$key-$temp-never"
  done
done

wants 4 && heading "4. $bare_bytes bytes without frames, page cache warm"
row "prorescue" bare_tool
row "cat > /dev/null" bare_cat
ratio "prorescue / cat" bare_tool bare_cat 1.2

heading "5. the card-wide front door, page cache warm, recording A ${card_note}"
row "prorescue alone" card_alone
row "prorescue-card (stderr a file)" card_file
row "prorescue-card (stderr a terminal: the bar)" card_terminal
ratio "prorescue-card / prorescue" card_file card_alone 1.03
ratio "prorescue-card with the bar / prorescue" card_terminal card_alone 1.03

if [ ${#rss_kb[@]} -gt 0 ]; then
  peak=$(printf '%s\n' "${rss_kb[@]}" | sort -g | tail -1)
  goal_kb=$(((largest + 16 * 1024 * 1024) / 1024))
  printf '\npeak RSS of prorescue over %d runs on the recordings: %d kB (goal <= largest frame + 16 MB' \
    "${#rss_kb[@]}" "$peak"
  printf ' = %d kB: %s)\n' "$goal_kb" "$([ "$peak" -le "$goal_kb" ] && echo met || echo "not met")"
fi
