#!/usr/bin/env bash
# Builds a release build and shows both programs repairing files made here.
# Every step is checked; one that fails says which, and the demo stops.
set -euo pipefail
cd "$(dirname "$0")/.."
trap 'echo "demo: this step failed (status $?): $BASH_COMMAND" >&2' ERR
bash tools/install-deps.sh
mkdir -p build
if ! { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
       cmake --build build/release -j "$(nproc)"; } >build/demo-build.log 2>&1; then
  cat build/demo-build.log
  echo "demo: the build failed (log above)" >&2
  exit 1
fi
gapseek=$PWD/build/release/gapseek/gapseek
zerofit=$PWD/build/release/zerofit/zerofit

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# CRC-32 of a file, from the trailer gzip writes (little-endian). gzip and
# tail read everything they are given, so no stage of these pipes is cut
# short by a reader that stopped early.
crc_of() { gzip -c "$1" | tail -c 8 | od -An -tx4 -N4 | tr -d ' '; }
size_of() { stat -c %s "$1"; }
md5_of() { md5sum "$1" | cut -c1-32; }
# count bytes of a file from offset on, without a pipe.
bytes_of() { dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none; }
# Shows a command the way a user would type it, then runs it.
show() { local prog=$1; shift; printf '$ %s %s\n' "$(basename "$prog")" "$*"; "$prog" "$@"; }

echo "== gapseek: a 4 MiB download that lost its last 300000 bytes"
head -c 4194304 /dev/urandom > original.bin
bytes_of original.bin 0 3894304 > cut.bin
{ head -c 1000000 /dev/urandom; bytes_of original.bin 3894304 300000; head -c 2000000 /dev/urandom; } > source.img
size=$(size_of original.bin) crc=$(crc_of original.bin) md5=$(md5_of original.bin)
show "$gapseek" missing-end cut.bin "$size" "$crc"
show "$gapseek" missing-end cut.bin "$size" "$crc" source.img repaired.bin "$md5"
cmp repaired.bin original.bin
echo "repaired.bin is identical to original.bin"

echo
echo "== zerofit: a dump whose content sits 1000 bytes too late in its zero fill"
head -c 65536 /dev/urandom > content.bin
tr '\000' '\001' < content.bin > nonzero.bin
{ head -c 4096 /dev/zero; cat nonzero.bin; head -c 4096 /dev/zero; } > dump.bin
{ head -c 5096 /dev/zero; cat nonzero.bin; head -c 3096 /dev/zero; } > shifted.bin
show "$zerofit" shifted.bin "$(size_of dump.bin)" "$(crc_of dump.bin)" fixed.bin
cmp fixed.bin dump.bin
echo "fixed.bin is identical to dump.bin"
