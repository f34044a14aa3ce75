#!/usr/bin/env bash
# Runs README's Python command for a file's CRC-32 on a 300 MiB file with
# 200 MiB of address space: it must stream the file, not read it whole, and
# print the CRC-32 a check computed apart.
set -euo pipefail
readme=$1
command=$(grep -m1 -oE "^ *python3 -c '[^']*' FILE" "$readme" | sed -E "s/^ *//; s/ FILE$//")
[[ -n $command ]] || { echo "check-readme-crc: no Python command in $readme" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
truncate -s 300M "$dir/file"
printf 'a little data among the zeros' | dd of="$dir/file" bs=1 seek=123456789 conv=notrunc status=none
expected=0399f952
got=$(ulimit -v 204800; eval "$command \"\$dir/file\"")
[[ $got == "$expected" ]] || { echo "check-readme-crc: README's command printed '$got', not $expected" >&2; exit 1; }
echo "README's CRC-32 command: $got"
