#!/usr/bin/env bash
# Writes a damaged recording into the given folder with the recording maker
# (make_recording): "0.mt" for 1280x720 at 25 fps in ProRes 422, a movie of
# 48 real frames whose index was never written (the camera lost power), and
# a two-second WAV whose header was never finished.
#
# Usage: scripts/make-sample.sh <folder>
# MAKE_RECORDING names the maker (default: build/make_recording; the
# sample command builds and names its own). The folder must not exist yet (it is
# made, and marked as a sample folder), or be a sample folder made earlier
# (by this script or recover-sample.sh) that holds no recording now. Any
# other folder, a real card's above all, is refused before anything is
# written, and no file is ever overwritten.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 <folder>" >&2; exit 2; }
folder=$1
marker=.prorescue-sample
maker=${MAKE_RECORDING:-$(cd "$(dirname "$0")/.." && pwd)/build/make_recording}
refuse() {
  echo "$folder $1; nothing was changed." >&2
  exit 2
}
fresh=yes
if [ -e "$folder" ] || [ -L "$folder" ]; then
  if [ ! -d "$folder" ] || [ -L "$folder" ] || [ ! -f "$folder/$marker" ]; then
    refuse "already exists and was not made for a sample"
  fi
  shopt -s nullglob nocaseglob
  recording=("$folder/0.mt" "$folder"/*.mov "$folder"/*.wav)
  shopt -u nullglob nocaseglob
  for file in "${recording[@]}"; do
    if [ -e "$file" ] || [ -L "$file" ]; then refuse "already holds a recording ($(basename "$file"))"; fi
  done
  fresh=""
fi
if [ ! -x "$maker" ]; then
  echo "$maker is missing: build it with cmake --build build --target make_recording" >&2
  exit 2
fi
if [ -n "$fresh" ]; then
  mkdir -p "$folder"
  : >"$folder/$marker"
fi
# The maker writes only names that are free, so a file that appeared
# meanwhile is left as it is and nothing is written.
"$maker" --size 1280x720 --profile 2 --rate 25 --distinct 48 --frames 48 \
  --wav A001C001.WAV:192044 "$folder" >/dev/null
