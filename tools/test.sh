#!/usr/bin/env bash
# Builds everything and runs every test: the plain build, whose tests that
# run the programs run twice (the second time with the portable kernel
# forced); the i386 build's tests (tools/test-arch.sh); the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, where any report fails
# the run; the fuzz targets over their saved corpus; the demo; and the Debian
# package, which lintian must pass without an error.
# Output goes to logs under build/, shown only when a step fails. The last
# line says what ran and that it passed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh test
mkdir -p build
jobs=$(nproc)

source tools/steps.sh
# The number of fuzz targets that ran, from fuzz.sh's last line.
fuzz_count() { grep -oE '^fuzz: [0-9]+ targets passed' build/fuzz.log | grep -oE '[0-9]+'; }

echo "tests:"
step "plain build" plain-build bash -c \
  "cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREPAIR_WERROR=ON && cmake --build build/test -j $jobs"
step "plain tests" plain-tests ctest --test-dir build/test --output-on-failure -j "$jobs"
# Read now: the next run in build/test writes ctest's log of reasons anew.
plain_skipped=$(skipped plain-tests build/test "plain build")
# The tests that run the programs again, with the kernel every processor
# without AVX-512 uses, so this machine tests that path end to end too.
REPAIR_SLIDE_KERNEL=portable \
  step "program tests, portable kernel forced" portable-tests \
  ctest --test-dir build/test --output-on-failure -j "$jobs" -L program

# i386: 32-bit sizes against 64-bit lengths, and the portable kernel (about
# 5 minutes, under qemu-user where the kernel runs no 32-bit programs).
# arm64, all under emulation, stays out: bash tools/test-arch.sh arm64.
step "i386 build and tests" i386 bash tools/test-arch.sh i386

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

[[ -z $plain_skipped ]] || echo "$plain_skipped"
skipped portable-tests build/test "portable-kernel run"
skipped i386-tests build/i386 "i386 build"
skipped sanitize-tests build/sanitize "sanitizer build"
echo "PASSED: plain build ($(count plain-tests) tests, $(count portable-tests) of them again with the portable" \
  "kernel), i386 build ($(count i386-tests) tests), ASan+UBSan build ($(count sanitize-tests) tests)," \
  "$(fuzz_count) fuzz targets over their corpus, the demo, the package (lintian: no errors)"
