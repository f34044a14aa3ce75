# Sourced by tools/test.sh, tools/test-arch.sh and the scripts that build
# before they run (demo, fuzz, package): running a step with its output in a
# log under build/, and reading ctest's logs for the closing line.

# logged LOG SHOW FAILURE COMMAND...: runs COMMAND with its output in
# build/LOG.log (a function runs in this shell, so what it sets stays set).
# On failure shows that log, "all" of it or its last SHOW lines, says
# FAILURE on standard error and stops.
logged() {
  local log=build/$1.log show=$2 failure=$3
  shift 3
  if ! "$@" >"$log" 2>&1; then
    if [[ $show == all ]]; then cat "$log"; else tail -n "$show" "$log"; fi
    echo "$failure" >&2
    exit 1
  fi
}
# step WHAT LOG COMMAND...: runs COMMAND with its output in build/LOG.log,
# and on failure shows the end of that log and stops.
step() {
  echo "  $1..."
  logged "$2" 100 "FAILED: $1 (the whole log: build/$2.log)" "${@:3}"
}
# logged_build WHO LOG COMMAND...: a script's own build, its output in
# build/LOG.log, shown whole when the build fails.
logged_build() { logged "$2" all "$1: the build failed (log above)" "${@:3}"; }
# count LOG: the number of tests ctest ran, from its log.
count() { grep -oE 'tests passed, [0-9]+ tests failed out of [0-9]+' "build/$1.log" | grep -oE '[0-9]+$'; }
# skipped LOG BUILD_DIR WHAT: tests that did not run, each with the reason
# the test gave.
skipped() {
  local names reasons
  names=$(grep -oE '^\s+[0-9]+ - \S+ \(Skipped\)' "build/$1.log" | awk '{print $3}' || true)
  [[ -z $names ]] && return 0
  reasons=$(grep -A1 -E ': Skipped$' "$2/Testing/Temporary/LastTest.log" | grep -vE ': Skipped$|^--$' | sort -u || true)
  echo "  (aside, not failures: skipped in the $3: $(echo $names) - $(echo "$reasons" | paste -sd ';' | sed 's/;/; /g'))"
}
