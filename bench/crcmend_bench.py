#!/usr/bin/env python3
"""Times crcmend's classes against the fastest CRC-32 of the same file this
project computes (bench/bulk_crc.cc: the bulk path, ISA-L where built in),
alternating the two, and prints per case the ratio of their wall times run
pair by run pair (median, and the range over the pairs; lower is better,
the aim 1.5 or less for the classes of one pass).

    python3 bench/crcmend_bench.py [--size-mib 1024] [--runs 3] [--work DIR] [--keep]

Builds release programs under build/bench: crcmend, bulk_crc, and
crcmend_search (bench/crcmend_search.cc), which runs the program's pass over
the copy and one class's search without hashing the candidates: on a 1 GiB
copy a class holds tens to thousands of chance candidates, each hashed from
its first change on, and their digests are not what is timed here. The
copies are random bytes made in DIR and read from the page cache; they are
removed at the end unless --keep.

Then crcmend itself, digests and all: two flipped bits in 1 MiB (about 8192
candidates, the right pair near the end so nearly all are hashed) with an
MD5 and with a SHA-256, and three flipped bits in 8 KiB; these print
seconds, and their ratio to the bulk CRC of the large copy timed in the
same run."""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build/bench")


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j4", "--target", "crcmend", "bulk_crc", "crcmend_search"], check=True,
                   stdout=subprocess.DEVNULL)
    return {name: os.path.join(BUILD, "crcmend", name) for name in ("crcmend", "bulk_crc", "crcmend_search")}


def make_random(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 24)
            f.write(os.urandom(n))
            left -= n


def crc_of_file(path):
    crc = 0
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 24)
            if not b:
                return crc
            crc = zlib.crc32(b, crc)


def patch(path, at, xor):
    """XORs bytes into the file at `at`; the same call again undoes it."""
    with open(path, "r+b") as f:
        f.seek(at)
        old = f.read(len(xor))
        f.seek(at)
        f.write(bytes(a ^ b for a, b in zip(old, xor)))


def wall(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start


def paired(ours, theirs, runs):
    """Wall times of the two commands, alternated; the first pair warms the
    caches and is not counted."""
    a, b = [], []
    for i in range(runs + 1):
        x, y = wall(ours), wall(theirs)
        if i:
            a.append(x)
            b.append(y)
    return a, b


def ratio_text(ours, theirs):
    r = sorted(o / t for o, t in zip(ours, theirs))
    return f"{statistics.median(r):6.2f}x (range {r[0]:.2f}-{r[-1]:.2f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work", default="/tmp/crcmend-bench")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    bins = build()
    size = args.size_mib << 20
    good = os.path.join(args.work, "good.bin")
    make_random(good, size)
    crc = "%08x" % crc_of_file(good)
    copy = os.path.join(args.work, "copy.bin")
    shutil.copyfile(good, copy)
    longer = os.path.join(args.work, "longer.bin")
    if not (os.path.exists(longer) and os.path.getsize(longer) == size + 100):
        with open(good, "rb") as src, open(longer, "wb") as dst:
            dst.write(src.read(size // 3))
            dst.write(os.urandom(100))
            shutil.copyfileobj(src, dst, 1 << 24)

    print(f"copy {args.size_mib} MiB, {args.runs} runs each, alternating; wall-time ratio crcmend / bulk CRC-32 "
          "per pair (lower is better)")
    at = size * 2 // 3
    cases = [("one flipped bit", "one-bit", copy, [(at, b"\x10")]),
             ("one wrong byte", "one-byte", copy, [(at, b"\x5a")]),
             ("burst of 16 bits", "burst", copy, [(at, b"\x80\x55\x01")]),
             ("cut of 100 bytes", "cut", longer, [])]
    bulk_large = []
    for name, mend_class, path, damage in cases:
        for offset, xor in damage:
            patch(path, offset, xor)
        ours, theirs = paired([bins["crcmend_search"], mend_class, path, str(size), crc], [bins["bulk_crc"], path],
                              args.runs)
        for offset, xor in damage:
            patch(path, offset, xor)
        bulk_large += theirs
        print(f"{name:>20}: {ratio_text(ours, theirs)}   bulk CRC {statistics.median(theirs):.3f} s")
        sys.stdout.flush()
    whole_runs(bins, args.work, args.runs, statistics.median(bulk_large))
    if not args.keep:
        for path in (good, copy, longer):
            os.remove(path)


def whole_runs(bins, work, runs, bulk_seconds):
    """crcmend itself with the candidates' digests, in seconds."""
    def made(name, n, positions):
        data = os.urandom(n)
        bad = bytearray(data)
        for p in positions:
            bad[p // 8] ^= 1 << (p % 8)
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(bad)
        return path, data

    two, two_good = made("two.bin", 1 << 20, [8 * 1040000 + 2, 8 * 1048000 + 7])
    three, three_good = made("three.bin", 8192, [8 * 10, 8 * 4000 + 1, 8 * 8000 + 6])
    cases = [("2 bits, 1 MiB, MD5", ["--max-flips", "2", two, str(1 << 20), "%08x" % zlib.crc32(two_good), "",
                                      hashlib.md5(two_good).hexdigest()]),
             ("2 bits, 1 MiB, SHA-256", ["--max-flips", "2", two, str(1 << 20), "%08x" % zlib.crc32(two_good), "",
                                          hashlib.sha256(two_good).hexdigest()]),
             ("3 bits, 8 KiB, MD5", [three, "8192", "%08x" % zlib.crc32(three_good), "",
                                     hashlib.md5(three_good).hexdigest()])]
    for name, cmd in cases:
        times = sorted(wall([bins["crcmend"]] + cmd) for _ in range(runs))
        print(f"{name:>22}: {statistics.median(times):6.2f} s (range {times[0]:.2f}-{times[-1]:.2f}), "
              f"{statistics.median(times) / bulk_seconds:.0f}x the bulk CRC of the large copy")
        sys.stdout.flush()
    os.remove(two)
    os.remove(three)


if __name__ == "__main__":
    main()
