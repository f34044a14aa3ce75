# Sourced by tools/test.sh and tools/test-arch.sh: running a step with its
# output in a log under build/, and reading ctest's logs for the closing line.

# step WHAT LOG COMMAND...: runs COMMAND with its output in build/LOG.log,
# and on failure shows the end of that log and stops.
step() {
  local what=$1 log=build/$2.log
  shift 2
  echo "  $what..."
  if ! "$@" >"$log" 2>&1; then
    tail -n 100 "$log"
    echo "FAILED: $what (the whole log: $log)" >&2
    exit 1
  fi
}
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
