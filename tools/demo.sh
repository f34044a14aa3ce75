#!/usr/bin/env bash
# Shows both programs repairing files made here.
#
#   bash tools/demo.sh                                     a release build, then the transcript
#   bash tools/demo.sh --transcript-only GAPSEEK ZEROFIT   the transcript alone, with these programs
#
# The files are made from fixed seeds, so the transcript is the same on every
# run and every machine: README.md shows it, and a test (tools/check-demo.sh)
# keeps the two equal. Every step is checked; one that fails says which, and
# the demo stops.
set -Eeuo pipefail
cd "$(dirname "$0")/.."
trap 'echo "demo: this step failed (status $?): $BASH_COMMAND" >&2' ERR
usage() { echo "usage: bash tools/demo.sh [--transcript-only GAPSEEK ZEROFIT]" >&2; exit 2; }

if [[ ${1:-} == --transcript-only ]]; then
  (($# == 3)) || usage
  gapseek=$(realpath "$2") zerofit=$(realpath "$3")
else
  (($# == 0)) || usage
  bash tools/install-deps.sh build
  mkdir -p build
  source tools/steps.sh
  release_build() {
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
      cmake --build build/release -j "$(nproc)"
  }
  logged_build demo demo-build release_build
  gapseek=$PWD/build/release/gapseek/gapseek
  zerofit=$PWD/build/release/zerofit/zerofit
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# seeded_bytes SEED COUNT: COUNT bytes that look random, the same for the
# same SEED (1 to 2147483646) everywhere: the Lehmer generator x * 48271 mod
# 2^31 - 1 (products stay exact in awk's doubles), 30 bits of each x as five
# base64 digits, decoded by base64, which reads all of its input.
seeded_bytes() {
  awk -v x="$1" -v n="$2" 'BEGIN {
    digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    # 4 digits for every 3 bytes; 2 or 3 and padding for the last 1 or 2.
    len = int(n / 3) * 4 + (n % 3 ? n % 3 + 1 : 0)
    line = ""
    for (i = 0; i < len;) {
      x = (x * 48271) % 2147483647
      v = int(x / 2)
      for (k = 0; k < 5 && i < len; k++) {
        line = line substr(digits, v % 64 + 1, 1)
        v = int(v / 64)
        i++
      }
      if (length(line) >= 76) { print line; line = "" }
    }
    print line (n % 3 == 1 ? "==" : n % 3 == 2 ? "=" : "")
  }' | base64 -d
}
# CRC-32 of a file, from the trailer gzip writes (least significant byte
# first). gzip and tail read everything they are given, so no stage of these
# pipes is cut short by a reader that stopped early.
crc_of() { gzip -c "$1" | tail -c 8 | od -An -tx1 -N4 | awk '{ print $4 $3 $2 $1 }'; }
size_of() { stat -c %s "$1"; }
# count bytes of a file from offset on, without a pipe.
bytes_of() { dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none; }
# Shows a command the way a user would type it, then runs it.
show() { local prog=$1; shift; printf '$ %s %s\n' "$(basename "$prog")" "$*"; "$prog" "$@"; }
# repair_confirmed_by TOOL: gapseek repairs cut.bin from disk.img, writing
# only a candidate whose digest is the one TOOL (md5sum, ...) gives for the
# original; the result must be the original.
repair_confirmed_by() {
  local digest
  digest=$("$1" original.bin | cut -d ' ' -f 1)
  rm -f repaired.bin
  show "$gapseek" missing-end cut.bin "$size" "$crc" disk.img repaired.bin "$digest"
  cmp repaired.bin original.bin
  echo "repaired.bin is identical to original.bin"
}

echo "== gapseek: a 4 MiB download that lost its last 300000 bytes, found in a disk image"
seeded_bytes 1 4194304 >original.bin
bytes_of original.bin 0 3894304 >cut.bin
{ seeded_bytes 2 1000000; bytes_of original.bin 3894304 300000; seeded_bytes 3 2000000; } >disk.img
size=$(size_of original.bin) crc=$(crc_of original.bin)
echo "original.bin: $size bytes, CRC-32 $crc; cut.bin: its first $(size_of cut.bin) bytes"
show "$gapseek" missing-end cut.bin "$size" "$crc"
repair_confirmed_by md5sum
repair_confirmed_by sha256sum

echo
echo "== zerofit: a dump whose content sits 1000 bytes too late in its zero fill"
seeded_bytes 4 65536 | tr '\000' '\001' >content.bin
{ head -c 4096 /dev/zero; cat content.bin; head -c 4096 /dev/zero; } >dump.bin
{ head -c 5096 /dev/zero; cat content.bin; head -c 3096 /dev/zero; } >shifted.bin
echo "dump.bin: $(size_of dump.bin) bytes, CRC-32 $(crc_of dump.bin)"
show "$zerofit" shifted.bin "$(size_of dump.bin)" "$(crc_of dump.bin)" fixed.bin
cmp fixed.bin dump.bin
echo "fixed.bin is identical to dump.bin"
