#!/usr/bin/env python3
"""Times gapseek against the straightforward scan (bench/straight_scan.cc) on
the same source, alternating the two, and prints per case the ratio of their
wall times run pair by run pair (median, and the range over the pairs) and
each one's peak resident memory, as /usr/bin/time reports it.

    python3 bench/scan_bench.py [--size-mib 1024] [--runs 3] [--threads N] [--work DIR]

Builds a release gapseek under build/bench and the baseline with g++. The
source is random bytes, kept in DIR between runs (it is read from the page
cache, so the disk does not enter the figures). --threads sets GAPSEEK_THREADS
(default 1: one core against one core)."""

import argparse
import os
import re
import statistics
import subprocess
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build(work):
    subprocess.run(["cmake", "-S", ROOT, "-B", os.path.join(ROOT, "build/bench"), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", os.path.join(ROOT, "build/bench"), "--target", "gapseek"], check=True,
                   stdout=subprocess.DEVNULL)
    baseline = os.path.join(work, "straight_scan")
    subprocess.run(["g++", "-O2", "-o", baseline, os.path.join(ROOT, "bench/straight_scan.cc"), "-lz"], check=True)
    return os.path.join(ROOT, "build/bench/gapseek/gapseek"), baseline


def make_file(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 24)
            f.write(os.urandom(n))
            left -= n


def crc_of_range(path, offset, length):
    crc = 0
    with open(path, "rb") as f:
        f.seek(offset)
        while length:
            b = f.read(min(length, 1 << 24))
            crc = zlib.crc32(b, crc)
            length -= len(b)
    return crc


def timed(cmd, stdout_path):
    """Wall seconds and peak RSS in KiB of one run."""
    with open(stdout_path, "wb") as out:
        r = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + cmd, stdout=out, stderr=subprocess.PIPE, check=False)
    last = r.stderr.decode().strip().splitlines()[-1]
    wall, rss = last.split()
    return float(wall), int(rss)


def ratios(theirs, ours):
    """Median and range of the pairwise ratios straightforward / gapseek."""
    r = sorted(t / o for t, o in zip(theirs, ours))
    return f"{statistics.median(r):5.1f}x (range {r[0]:.1f}-{r[-1]:.1f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work", default="/tmp/gapseek-bench")
    ap.add_argument("--threads", default="1")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    gapseek, baseline = build(args.work)
    source = os.path.join(args.work, "source.bin")
    size = args.size_mib << 20
    make_file(source, size)
    head = os.path.join(args.work, "head.bin")
    make_file(head, 1 << 20)
    head_crc = crc_of_range(head, 0, 1 << 20)

    cases = [("64 B", 64, size // 2), ("64 KiB", 64 << 10, size // 2), ("16 MiB", 16 << 20, size // 2),
             ("512 MiB, no match", 512 << 20, None), ("512 MiB, one match", 512 << 20, size // 3)]
    os.environ["GAPSEEK_THREADS"] = args.threads
    print(f"source {args.size_mib} MiB, input 1 MiB, GAPSEEK_THREADS={args.threads}, {args.runs} runs each, "
          "alternating; wall-time ratio straightforward / gapseek per pair (higher is better)")
    for name, window, at in cases:
        if window > size:
            continue
        # The target is the head followed by the window at `at`, or by
        # bytes found nowhere.
        if at is None:
            target_crc = zlib.crc32(b"nowhere", head_crc)
        else:
            # crc(head || window): the window fed on from the head's CRC.
            target_crc = head_crc
            with open(source, "rb") as f:
                f.seek(at)
                left = window
                while left:
                    b = f.read(min(left, 1 << 24))
                    target_crc = zlib.crc32(b, target_crc)
                    left -= len(b)
        target_size = (1 << 20) + window
        need = subprocess.run([gapseek, "missing-end", head, str(target_size), "%08x" % target_crc],
                              capture_output=True, check=True).stdout.decode()
        needed = re.search(r"crc ([0-9a-f]{8})", need).group(1)
        ours, theirs = [], []
        for i in range(args.runs + 1):  # the first pair warms the caches and is not counted
            if i == 0:
                timed([gapseek, "missing-end", head, str(target_size), "%08x" % target_crc, source],
                      os.path.join(args.work, "ours.out"))
                timed([baseline, str(window), needed, source], os.path.join(args.work, "theirs.out"))
                continue
            ours.append(timed([gapseek, "missing-end", head, str(target_size), "%08x" % target_crc, source],
                              os.path.join(args.work, "ours.out")))
            theirs.append(timed([baseline, str(window), needed, source], os.path.join(args.work, "theirs.out")))
        print(f"{name:>20}: {ratios([w for w, _ in theirs], [w for w, _ in ours])}   "
              f"peak gapseek {max(m for _, m in ours) / 1024:7.1f} MiB, "
              f"straightforward {max(m for _, m in theirs) / 1024:7.1f} MiB")
        sys.stdout.flush()
    dense(gapseek, baseline, args.work, args.runs)


def make_dense(path):
    """256 MiB of random bytes holding an 8 MiB run of zeros from 128 MiB."""
    if os.path.exists(path) and os.path.getsize(path) == 256 << 20:
        return
    with open(path, "wb") as f:
        f.write(os.urandom(128 << 20))
        f.write(bytes(8 << 20))
        f.write(os.urandom(120 << 20))


def dense(gapseek, baseline, work, runs):
    """A 256 MiB random source holding an 8 MiB zero run, a missing end of
    1 MiB of zeros, with an output file and the target MD5: every window in
    the run matches and is accepted. Standard output goes to a file."""
    import hashlib
    source = os.path.join(work, "dense.bin")
    make_dense(source)
    head = os.path.join(work, "head.bin")
    target = open(head, "rb").read() + bytes(1 << 20)
    crc, md5 = "%08x" % zlib.crc32(target), hashlib.md5(target).hexdigest()
    need = subprocess.run([gapseek, "missing-end", head, str(len(target)), crc], capture_output=True,
                          check=True).stdout.decode()
    needed = re.search(r"crc ([0-9a-f]{8})", need).group(1)
    out = os.path.join(work, "dense-out.bin")
    ours, theirs = [], []
    for i in range(runs + 1):  # the first pair warms the caches and is not counted
        if i == 0:
            timed([gapseek, "missing-end", head, str(len(target)), crc, source, out, md5], os.path.join(work, "ours.out"))
            timed([baseline, str(1 << 20), needed, source], os.path.join(work, "theirs.out"))
            continue
        ours.append(timed([gapseek, "missing-end", head, str(len(target)), crc, source, out, md5],
                          os.path.join(work, "ours.out"))[0])
        theirs.append(timed([baseline, str(1 << 20), needed, source], os.path.join(work, "theirs.out"))[0])
    print(f"{'dense matches':>20}: {ratios(theirs, ours)}")


if __name__ == "__main__":
    main()
