#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages a task needs, when any is missing.
#
#   bash tools/install-deps.sh build     the release build (tools/demo.sh)
#   bash tools/install-deps.sh package   that, and building and checking the .deb (tools/package.sh)
#   bash tools/install-deps.sh test      all of the above, and every test (tools/test.sh); the default
#   bash tools/install-deps.sh i386      the build for i386 and its tests (tools/test-arch.sh)
#   bash tools/install-deps.sh arm64     the same for arm64
# apt-get's output goes to $INSTALL_DEPS_LOG (default: $TMPDIR or /tmp,
# crc-repair-install-deps.log), shown only when it fails.
# Both bring qemu-user, which runs the tests where the kernel cannot.
set -euo pipefail
# The programs: a C++20 compiler, CMake and Ninja, zlib, ICU, OpenSSL's
# libcrypto, xxHash, libxml2, ISA-L (optional: faster CRC-32), and JSON
# for Modern C++ (headers only, for any architecture). gzip packs the manual
# pages.
build=(cmake ninja-build g++ pkg-config zlib1g-dev libicu-dev libssl-dev libxxhash-dev libxml2-dev libisal-dev nlohmann-json3-dev gzip)
# cpack's dependency list (dpkg-shlibdeps, file) and lintian.
package=(dpkg-dev file lintian)
# GoogleTest, Google Benchmark, clang and its sanitizer runtime for the fuzz
# targets, groff and man for the manual-page checks, Python for the check of
# README's CRC-32 command, and e2fsprogs for the ext4 image of a rescue.
test=(libgtest-dev libbenchmark-dev clang libclang-rt-14-dev groff-base man-db python3 e2fsprogs)

# Another architecture: the build machine's CMake, Ninja, pkg-config, gzip
# and manual-page check; Debian's cross compiler for it; the libraries and
# GoogleTest as that architecture's packages. Not ISA-L, which is optional:
# Debian has none for i386, and its arm64 development package would replace
# the machine's own (one architecture at a time), so both use zlib's CRC-32.
cross=(cmake ninja-build pkg-config gzip groff-base man-db nlohmann-json3-dev)
cross_libs=(libgtest-dev zlib1g-dev libicu-dev libssl-dev libxxhash-dev libxml2-dev)

foreign=
case ${1:-test} in
  build) packages=("${build[@]}") ;;
  package) packages=("${build[@]}" "${package[@]}") ;;
  test) packages=("${build[@]}" "${package[@]}" "${test[@]}") ;;
  i386)
    foreign=i386
    packages=("${cross[@]}" g++-i686-linux-gnu qemu-user "${cross_libs[@]/%/:i386}")
    ;;
  arm64)
    foreign=arm64
    packages=("${cross[@]}" g++-aarch64-linux-gnu qemu-user "${cross_libs[@]/%/:arm64}")
    ;;
  *) echo "usage: bash tools/install-deps.sh [build|package|test|i386|arm64]" >&2; exit 2 ;;
esac
# Packages of another architecture come from its own lists, which apt reads
# once dpkg knows the architecture.
if [[ -n $foreign ]] && ! dpkg --print-foreign-architectures | grep -qx "$foreign"; then
  dpkg --add-architecture "$foreign"
fi
# Whether package NAME[:ARCH] is installed: for ARCH if given, else for the
# machine's own architecture (or for all). With other architectures added, a
# bare name also matches their copies, which must not count.
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} arch=${1#*:}
  [[ $arch == "$1" ]] && arch=$native
  dpkg-query -W -f '${db:Status-Abbrev} ${Architecture}\n' "$name" 2>/dev/null | grep -qE "^ii +($arch|all)$"
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
# apt's own output goes to a log, shown (its end) only when it fails.
if ((${#missing[@]})); then
  log=${INSTALL_DEPS_LOG:-${TMPDIR:-/tmp}/crc-repair-install-deps.log}
  echo "installing with apt-get: ${missing[*]} (log: $log)"
  export DEBIAN_FRONTEND=noninteractive
  if ! { apt-get update -qq && apt-get install -y -qq "${missing[@]}"; } >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "FAILED: installing ${missing[*]} (the whole log: $log)" >&2
    exit 1
  fi
fi
