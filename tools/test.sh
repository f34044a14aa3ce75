#!/usr/bin/env bash
# Builds everything and runs every test twice: in a plain build, and in one
# with AddressSanitizer and UndefinedBehaviorSanitizer, where any report fails
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh

jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREPAIR_WERROR=ON
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DREPAIR_WERROR=ON -DREPAIR_SANITIZE=ON
cmake --build build/sanitize -j "$jobs"
# allocator_may_return_null: the programs' out-of-memory paths are under test,
# and must see a failed allocation rather than the sanitizer's own report.
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
