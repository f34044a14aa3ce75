#!/usr/bin/env bash
# gapseek --skip-unreadable on a device that really fails: a device-mapper
# table over a loop device, a linear target, an error target (every read of
# its sectors fails with EIO, as bad sectors do) and a linear target again.
# Every window but those over the error target is found, and the stretch is
# named on one line.
#   check-dm-skip.sh GAPSEEK
# Needs root, dmsetup, losetup, python3, loop devices and the kernel's
# device mapper (/dev/mapper/control); without any of them it skips (status 77, which
# ctest counts as skipped) and says why. Whatever happens, the table and
# the loop device are removed on the way out, and no step waits for ever.
set -euo pipefail

gapseek=$1
skip() {
  echo "skipped: $*"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "not root: setting up a loop device and a device-mapper table needs root"
command -v dmsetup > /dev/null || skip "dmsetup is not installed"
command -v losetup > /dev/null || skip "losetup is not installed"
command -v python3 > /dev/null || skip "python3 is not installed"
# Asked of the kernel, not of dmsetup, which makes /dev/mapper/control when
# it is missing, whether or not a driver is behind it.
grep -qw device-mapper /proc/misc 2> /dev/null ||
  skip "the kernel has no device mapper (none in /proc/misc): load dm_mod, or run where it is built in"
[[ -e /dev/mapper/control ]] || skip "/dev/mapper/control is missing"
[[ -e /dev/loop-control ]] || skip "/dev/loop-control is missing: no loop devices here"

work=$(mktemp -d)
name=gapseek-skip-$$
loop=
cleanup() {
  timeout 60 dmsetup remove --retry "$name" 2> /dev/null || true
  if [[ -n $loop ]]; then timeout 60 losetup -d "$loop" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# A signal ends the script through the EXIT trap, which cleans up.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# 8 MiB of random bytes over 16384 sectors: the error target is the 64
# sectors from 2 MiB, [2097152, 2129920). The gap (100 bytes) is copied in
# before them, across their start, right after them, and later on.
python3 - "$work" << 'EOF'
import os, random, sys, zlib
work = sys.argv[1]
rng = random.Random(11)
image = bytearray(rng.randbytes(8 << 20))
gap = rng.randbytes(100)
for at in (1 << 20, (2 << 20) - 50, (2 << 20) + (32 << 10), 3 << 20):
    image[at:at + len(gap)] = gap
open(os.path.join(work, "image"), "wb").write(image)
head = b"0123456789"
open(os.path.join(work, "in"), "wb").write(head)
open(os.path.join(work, "target"), "w").write("%d %08x\n" % (len(head) + len(gap), zlib.crc32(head + gap)))
open(os.path.join(work, "need"), "w").write("Need 100 bytes with crc %08x\n" % zlib.crc32(gap))
EOF
read -r size crc < "$work/target"

loop=$(timeout 60 losetup --find --show "$work/image")
timeout 60 dmsetup create "$name" << EOF
0 4096 linear $loop 0
4096 64 error
4160 12224 linear $loop 4160
EOF
timeout 60 udevadm settle 2> /dev/null || true
device=/dev/mapper/$name
for _ in $(seq 100); do [[ -b $device ]] && break; sleep 0.1; done
[[ -b $device ]] || { echo "FAIL: $device did not appear"; exit 1; }

status=0
timeout 120 "$gapseek" --skip-unreadable missing-end "$work/in" "$size" "$crc" "$device" \
  > "$work/out" 2> "$work/err" || status=$?

md5=$( (cat "$work/in"; head -c 1048676 "$work/image" | tail -c 100) | md5sum | cut -d' ' -f1)
{
  cat "$work/need"
  for at in 1048576 2129920 3145728; do echo "Found at $at, md5 $md5"; done
} > "$work/out.expected"
echo "Skipped unreadable bytes 2097152-2129919 of source_file \"$device\"" > "$work/err.expected"

failed=0
if [[ $status != 0 ]]; then echo "FAIL: status $status, not 0"; failed=1; fi
if ! diff -u "$work/out.expected" "$work/out"; then echo "FAIL: standard output differs"; failed=1; fi
if ! diff -u "$work/err.expected" "$work/err"; then echo "FAIL: standard error differs"; failed=1; fi
[[ $failed == 0 ]] && echo "ok: the error target's bytes skipped, every other window found"
exit $failed
