#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang and runs each one.
#
#   bash tools/fuzz.sh [SECONDS]   each target SECONDS (default 60), keeping
#                                  what it finds in fuzz/corpus/<target>
#   bash tools/fuzz.sh --replay    each target over its saved corpus, then
#                                  5 seconds more; the corpus is not changed
#
# The targets are those fuzz/CMakeLists.txt lists. The last line says how
# many ran.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
source tools/steps.sh
targets=()
# Sets targets, which the runs below use.
fuzz_build() {
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREPAIR_FUZZ=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ &&
    mapfile -t targets <build/fuzz/fuzz_targets.txt &&
    cmake --build build/fuzz --target "${targets[@]}"
}
logged_build fuzz fuzz-build fuzz_build

for t in "${targets[@]}"; do
  corpus=fuzz/corpus/$t
  mkdir -p "$corpus"
  if [[ ${1:-} == --replay ]]; then
    # New finds go to a scratch directory, the saved corpus is only read.
    scratch=$(mktemp -d)
    build/fuzz/fuzz/$t -runs=0 "$corpus" >"build/$t.log" 2>&1 &&
      build/fuzz/fuzz/$t -max_total_time=5 "$scratch" "$corpus" >>"build/$t.log" 2>&1 ||
      { rm -rf "$scratch"; tail -40 "build/$t.log"; echo "fuzz: $t failed" >&2; exit 1; }
    rm -rf "$scratch"
  else
    build/fuzz/fuzz/$t -max_total_time="${1:-60}" "$corpus"
  fi
done
echo "fuzz: ${#targets[@]} targets passed"
