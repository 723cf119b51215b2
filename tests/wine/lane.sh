#!/usr/bin/env bash
# The Windows lane's fixture, run by CTest as windows/setup and windows/stop
# (ctest -L windows). Setup cross-builds prorescue.exe with MinGW-w64 and
# builds a Release tool for Linux, each of which must build without a
# warning, and starts a private Wine prefix with a server that stays up
# while the suites run the Windows build under Wine; stop ends that server.
#
#   tests/wine/lane.sh setup LANE SOURCE WINE WINESERVER
#   tests/wine/lane.sh stop LANE WINESERVER
#
# LANE is the lane's folder in the build tree: the builds, their logs and
# the prefix stay there, so later runs rebuild only what changed.
set -euo pipefail

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# build NAME SOURCE ARGS...: configures and builds the tool in LANE/NAME with
# every compiler warning an error; link warnings are found in the log.
build() {
  local name=$1 source=$2 log="$lane/$1.log"
  shift 2
  if ! { cmake -S "$source" -B "$lane/$name" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" &&
    cmake --build "$lane/$name" --target prorescue prorescue-card -j2; } >"$log" 2>&1; then
    cat "$log"
    echo "FAILED: the $name build"
    return 1
  fi
  if grep -i 'warning:' "$log"; then
    echo "FAILED: the $name build is not free of warnings"
    return 1
  fi
  echo "ok: the $name build is free of warnings"
}

case ${1:-} in
  setup)
    [ $# -eq 5 ] || { echo "usage: $0 setup LANE SOURCE WINE WINESERVER" >&2; exit 2; }
    lane=$2 source=$3 wine=$4 wineserver=$5
    mkdir -p "$lane"
    build mingw "$source" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64.cmake"
    build linux "$source" -DPRORESCUE_TESTS=OFF
    export WINEPREFIX="$lane/wineprefix"
    # Its first start makes the prefix; an interrupted one is made again.
    if [ ! -f "$WINEPREFIX/system.reg" ] && ! "$wine" wineboot -i >"$lane/wineboot.log" 2>&1; then
      cat "$lane/wineboot.log"
      echo "FAILED: the Wine prefix could not be made"
      exit 1
    fi
    # One server for every run of the lane: a tool run under a file-size
    # limit then never starts one that would inherit its limit.
    "$wineserver" -k >/dev/null 2>&1 || true
    "$wineserver" -p </dev/null >/dev/null 2>&1
    echo "ok: prorescue.exe and a Wine prefix at $lane"
    ;;
  stop)
    [ $# -eq 3 ] || { echo "usage: $0 stop LANE WINESERVER" >&2; exit 2; }
    # Only the server of the lane's own prefix is stopped.
    WINEPREFIX="$2/wineprefix" "$3" -k >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 setup LANE SOURCE WINE WINESERVER | stop LANE WINESERVER" >&2
    exit 2
    ;;
esac
