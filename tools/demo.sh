#!/usr/bin/env bash
# Builds a release build and shows both programs repairing files made here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
gapseek=$PWD/build/release/gapseek/gapseek
zerofit=$PWD/build/release/zerofit/zerofit

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# CRC-32 of a file, from the trailer gzip writes (little-endian).
crc_of() { gzip -c "$1" | tail -c 8 | od -An -tx4 -N4 | tr -d ' '; }
size_of() { stat -c %s "$1"; }
md5_of() { md5sum "$1" | cut -c1-32; }
# Shows a command the way a user would type it, then runs it.
show() { local prog=$1; shift; printf '$ %s %s\n' "$(basename "$prog")" "$*"; "$prog" "$@"; }

echo "== gapseek: a 4 MiB download that lost its last 300000 bytes"
head -c 4194304 /dev/urandom > original.bin
head -c 3894304 original.bin > cut.bin
{ head -c 1000000 /dev/urandom; tail -c 300000 original.bin; head -c 2000000 /dev/urandom; } > source.img
size=$(size_of original.bin) crc=$(crc_of original.bin) md5=$(md5_of original.bin)
show "$gapseek" missing-end cut.bin "$size" "$crc"
show "$gapseek" missing-end cut.bin "$size" "$crc" source.img repaired.bin "$md5"
cmp repaired.bin original.bin && echo "repaired.bin is identical to original.bin"

echo
echo "== zerofit: a dump whose content sits 1000 bytes too late in its zero fill"
{ head -c 4096 /dev/zero; head -c 65536 /dev/urandom | tr '\000' '\001'; head -c 4096 /dev/zero; } > dump.bin
{ head -c 5096 /dev/zero; tail -c +4097 dump.bin | head -c 65536; head -c 3096 /dev/zero; } > shifted.bin
show "$zerofit" shifted.bin "$(size_of dump.bin)" "$(crc_of dump.bin)" fixed.bin
cmp fixed.bin dump.bin && echo "fixed.bin is identical to dump.bin"
