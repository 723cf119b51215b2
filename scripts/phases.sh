# Sourced by the CI scripts: where a run's time goes. Each phase line says
# how far into the run it starts; scripts/test.sh sets PRORESCUE_RUN_START
# (and PRORESCUE_PHASE_LOG) for the whole run, so that the scripts it calls
# count from the same start and their phases land in the same table.
# A script run on its own counts from its own start and keeps no table.
: "${PRORESCUE_RUN_START:=$(date +%s)}"

# phase NAME: the "== NAME ==" line, with the seconds since the run began.
phase() {
  local now
  now=$(date +%s)
  echo "== $* == (at $((now - PRORESCUE_RUN_START)) s, load $(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo ?))"
  if [ -n "${PRORESCUE_PHASE_LOG:-}" ]; then
    printf '%s\t%s\n' "$now" "$*" >>"$PRORESCUE_PHASE_LOG"
  fi
}

# phase_table: each phase's minutes, from its line to the next one's, and
# the run's total; the last phase ends now.
phase_table() {
  [ -n "${PRORESCUE_PHASE_LOG:-}" ] && [ -s "$PRORESCUE_PHASE_LOG" ] || return 0
  awk -F'\t' -v start="$PRORESCUE_RUN_START" -v now="$(date +%s)" '
    { at[NR] = $1; name[NR] = $2 }
    END {
      print "== where the time went =="
      for (i = 1; i <= NR; i++) {
        end = i < NR ? at[i + 1] : now
        printf "%6.1f min  %s\n", (end - at[i]) / 60, name[i]
      }
      printf "%6.1f min  in all\n", (now - start) / 60
    }' "$PRORESCUE_PHASE_LOG"
}

# run_ctest ARGS...: ctest with ARGS, then its 15 slowest tests, so that a
# run that grew says which tests grew it. Exits as ctest did.
run_ctest() {
  local log code
  log=$(mktemp)
  # ctest's code through a file: a failing ctest must not end a caller
  # running under set -e before its slowest tests are listed.
  {
    ctest "$@" 2>&1
    echo $? >"$log.code"
  } | tee "$log"
  code=$(cat "$log.code")
  echo "-- the 15 slowest tests of this ctest run:"
  grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* sec$' "$log" |
    awk '{ printf "%8.1f s  %s\n", $(NF - 1), $4 }' | sort -g -r | sed -n 1,15p || true
  rm -f "$log" "$log.code"
  return "$code"
}
