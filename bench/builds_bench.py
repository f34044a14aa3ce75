#!/usr/bin/env python3
"""Times two builds of gapseek against each other on the same page-cached
source, alternating them run by run, and prints per case the ratio of their
wall times pair by pair (old / new: above 1 the new build is faster; median
and range) and each one's peak resident memory, as /usr/bin/time reports it.

    python3 bench/builds_bench.py --old OLD_GAPSEEK [--new NEW_GAPSEEK]
        [--size-mib 1024] [--runs 5] [--threads 1,2,all] [--work DIR]

Without --new, builds a release gapseek of this tree under build/bench.
Cases: single runs with windows of 64 B, 64 KiB, 16 MiB and 512 MiB (found
and not), and the dense case (an 8 MiB run of zeros in a 256 MiB source, a
missing end of 1 MiB of zeros with an output file and the MD5: 7.3 million
matches, every one accepted), each at every thread count asked for; then a
32 GiB window over a 40 GiB sparse source whose 9 bytes of data open it
(no window matches), as a single run and as a one-line jobs run, on one
thread."""

import argparse
import os
import statistics
import subprocess
import sys
import zlib

from jobs_bench import build
from scan_bench import make_dense, make_file

MIB = 1 << 20
GIB = 1 << 30


def crc_of_range(path, offset, length, crc=0):
    with open(path, "rb") as f:
        f.seek(offset)
        while length:
            b = f.read(min(length, 1 << 24))
            crc = zlib.crc32(b, crc)
            length -= len(b)
    return crc


def timed(cmd, env, cwd):
    """Wall seconds and peak RSS in KiB of one run."""
    r = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       env=env, cwd=cwd, check=False)
    wall, rss = r.stderr.decode().strip().splitlines()[-1].split()
    return float(wall), int(rss)


def paired(old, new, args, env, cwd, runs):
    """Runs old and new alternately (a first pair to warm the caches, not
    counted); gives the line of figures."""
    olds, news = [], []
    for i in range(runs + 1):
        o = timed([old] + args, env, cwd)
        n = timed([new] + args, env, cwd)
        if i:
            olds.append(o)
            news.append(n)
    r = sorted(o[0] / max(n[0], 0.005) for o, n in zip(olds, news))
    return (f"{statistics.median(r):5.2f}x (range {r[0]:.2f}-{r[-1]:.2f}), "
            f"median {statistics.median(o[0] for o in olds):.2f} s / {statistics.median(n[0] for n in news):.2f} s, "
            f"peak {max(o[1] for o in olds) / 1024:.1f} / {max(n[1] for n in news) / 1024:.1f} MiB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--old", required=True)
    ap.add_argument("--new")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--threads", default="1,2,all")
    ap.add_argument("--work", default="/tmp/gapseek-builds-bench")
    args = ap.parse_args()
    new = args.new or build()
    os.makedirs(args.work, exist_ok=True)
    w = args.work
    size = args.size_mib * MIB
    make_file(os.path.join(w, "source.bin"), size)
    make_file(os.path.join(w, "head.bin"), MIB)
    head_crc = crc_of_range(os.path.join(w, "head.bin"), 0, MIB)
    make_dense(os.path.join(w, "dense.bin"))
    threads = [str(os.cpu_count()) if t == "all" else t for t in args.threads.split(",")]
    print(f"old {args.old}\nnew {new}\nsource {args.size_mib} MiB, input 1 MiB, {args.runs} pairs each, "
          "alternating; wall time old / new per pair (above 1: new faster); peak RSS old / new")
    cases = [("64 B", 64, size // 2), ("64 KiB", 64 << 10, size // 2), ("16 MiB", 16 << 20, size // 2),
             ("512 MiB, no match", 512 << 20, None), ("512 MiB, one match", 512 << 20, size // 3)]
    for t in threads:
        env = dict(os.environ, GAPSEEK_THREADS=t)
        for name, window, at in cases:
            if window > size or (at is not None and at + window > size):
                continue
            crc = (zlib.crc32(b"nowhere", head_crc) if at is None
                   else crc_of_range(os.path.join(w, "source.bin"), at, window, head_crc))
            run = ["missing-end", "head.bin", str(MIB + window), "%08x" % crc, "source.bin"]
            print(f"threads {t:>2} {name:>20}: {paired(args.old, new, run, env, w, args.runs)}")
            sys.stdout.flush()
        target = open(os.path.join(w, "head.bin"), "rb").read() + bytes(MIB)
        import hashlib
        run = ["missing-end", "head.bin", str(len(target)), "%08x" % zlib.crc32(target), "dense.bin", "dense-out.bin",
               hashlib.md5(target).hexdigest()]
        print(f"threads {t:>2} {'dense matches':>20}: {paired(args.old, new, run, env, w, args.runs)}")
        sys.stdout.flush()

    sparse = os.path.join(w, "sparse.bin")
    with open(sparse, "wb") as f:
        f.truncate(40 * GIB)
        f.write(b"123456789")
    with open(os.path.join(w, "empty.bin"), "wb"):
        pass
    # Any CRC-32 but that of 32 GiB of zeros (6522df69), which every window
    # of the hole has.
    needed = "12345678"
    run = ["missing-end", "empty.bin", str(32 * GIB), needed, "sparse.bin"]
    env = dict(os.environ, GAPSEEK_THREADS="1")
    print(f"threads  1 {'32 GiB sparse, single':>20}: {paired(args.old, new, run, env, w, max(1, args.runs // 2))}")
    with open(os.path.join(w, "jobs.txt"), "w") as f:
        f.write("\t".join(["missing-end", "empty.bin", str(32 * GIB), needed]) + "\n")
    run = ["--jobs", "jobs.txt", "sparse.bin"]
    print(f"threads  1 {'32 GiB sparse, jobs':>20}: {paired(args.old, new, run, env, w, max(1, args.runs // 2))}")
    os.remove(sparse)


if __name__ == "__main__":
    main()
