#!/usr/bin/env bash
# Builds everything and runs every test: the plain build; the same tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, where any report
# fails the run; the fuzz targets over their saved corpus; the demo; and the
# Debian package, which lintian must pass without an error.
# Output goes to logs under build/, shown only when a step fails. The last
# line says what ran and that it passed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh test
mkdir -p build
jobs=$(nproc)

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
# The number of tests ctest ran, from its log.
count() { grep -oE 'tests passed, [0-9]+ tests failed out of [0-9]+' "build/$1.log" | grep -oE '[0-9]+$'; }
# The number of fuzz targets that ran, from fuzz.sh's last line.
fuzz_count() { grep -oE '^fuzz: [0-9]+ targets passed' build/fuzz.log | grep -oE '[0-9]+'; }
# Tests that did not run, each with the reason the test gave.
skipped() {
  local names reasons
  names=$(grep -oE '^\s+[0-9]+ - \S+ \(Skipped\)' "build/$1.log" | awk '{print $3}' || true)
  [[ -z $names ]] && return 0
  reasons=$(grep -A1 -E ': Skipped$' "$2/Testing/Temporary/LastTest.log" | grep -vE ': Skipped$|^--$' | sort -u || true)
  echo "  (aside, not failures: skipped in the $3: $(echo $names) - $(echo "$reasons" | paste -sd ';' | sed 's/;/; /g'))"
}

echo "tests:"
step "plain build" plain-build bash -c \
  "cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREPAIR_WERROR=ON && cmake --build build/test -j $jobs"
step "plain tests" plain-tests ctest --test-dir build/test --output-on-failure -j "$jobs"

step "sanitizer build" sanitize-build bash -c \
  "cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DREPAIR_WERROR=ON -DREPAIR_SANITIZE=ON && cmake --build build/sanitize -j $jobs"
# allocator_may_return_null: the programs' out-of-memory paths are under test,
# and must see a failed allocation rather than the sanitizer's own report.
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  step "sanitizer tests" sanitize-tests ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

step "fuzz targets over their corpus" fuzz bash tools/fuzz.sh --replay
step "demo" demo bash tools/demo.sh
step "package and lintian" package bash tools/package.sh

skipped plain-tests build/test "plain build"
skipped sanitize-tests build/sanitize "sanitizer build"
echo "PASSED: plain build ($(count plain-tests) tests), ASan+UBSan build ($(count sanitize-tests) tests)," \
  "$(fuzz_count) fuzz targets over their corpus, the demo, the package (lintian: no errors)"
