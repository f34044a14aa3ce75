#!/usr/bin/env bash
# Builds for another of Debian's architectures and runs the tests there: the
# unit tests, the tests that run the programs, the manual pages' check and
# the demo's transcript.
#
#   bash tools/test-arch.sh i386    32-bit x86: Debian's cross compiler, run natively
#                                   where the kernel can, else under qemu-user
#   bash tools/test-arch.sh arm64   Debian's cross compiler, run under qemu-user
#
# Installs what it lacks first (tools/install-deps.sh ARCH); the toolchain
# files are in cmake/toolchains/. Output goes to logs under build/, shown only
# when a step fails. The last line says what ran and that it passed.
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  i386 | arm64) arch=$1 ;;
  *) echo "usage: bash tools/test-arch.sh i386|arm64" >&2; exit 2 ;;
esac
bash tools/install-deps.sh "$arch"
mkdir -p build
jobs=$(nproc)
source tools/steps.sh

# An x86-64 kernel with IA32 emulation runs i386 programs itself; one built
# without it (as some virtual machines' are) cannot, and qemu-user does, as
# it does for arm64.
options=()
if [[ $arch == i386 ]]; then
  echo 'int main() { return 0; }' | i686-linux-gnu-g++ -x c++ - -o build/i386-probe
  if ! build/i386-probe 2>/dev/null; then
    options+=(-DCMAKE_CROSSCOMPILING_EMULATOR=/usr/bin/qemu-i386)
    how="under qemu-i386, as this kernel runs no 32-bit programs"
  else
    how="natively"
  fi
  rm -f build/i386-probe
else
  how="under qemu-aarch64"
fi

echo "tests on $arch ($how):"
step "$arch build" "$arch-build" bash -c \
  "cmake -S . -B build/$arch -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREPAIR_WERROR=ON \
     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$arch.cmake ${options[*]} && cmake --build build/$arch -j $jobs"
step "$arch tests" "$arch-tests" ctest --test-dir "build/$arch" --output-on-failure -j "$jobs"

skipped "$arch-tests" "build/$arch" "$arch build"
echo "PASSED: $arch build, run $how ($(count "$arch-tests") tests)"
