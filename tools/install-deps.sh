#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages a task needs, when any is missing.
#
#   bash tools/install-deps.sh build     the release build (tools/demo.sh)
#   bash tools/install-deps.sh package   that, and building and checking the .deb (tools/package.sh)
#   bash tools/install-deps.sh test      all of the above, and every test (tools/test.sh); the default
set -euo pipefail
# The programs: a C++20 compiler, CMake and Ninja, zlib, ICU, OpenSSL's
# libcrypto, and ISA-L (optional: faster CRC-32). gzip packs the manual pages.
build=(cmake ninja-build g++ pkg-config zlib1g-dev libicu-dev libssl-dev libisal-dev gzip)
# cpack's dependency list (dpkg-shlibdeps, file) and lintian.
package=(dpkg-dev file lintian)
# GoogleTest, Google Benchmark, clang and its sanitizer runtime for the fuzz
# targets, and groff and man for the manual-page check.
test=(libgtest-dev libbenchmark-dev clang libclang-rt-14-dev groff-base man-db)

case ${1:-test} in
  build) packages=("${build[@]}") ;;
  package) packages=("${build[@]}" "${package[@]}") ;;
  test) packages=("${build[@]}" "${package[@]}" "${test[@]}") ;;
  *) echo "usage: bash tools/install-deps.sh [build|package|test]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  [[ $(dpkg-query -W -f '${Status}' "$p" 2>/dev/null) == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
