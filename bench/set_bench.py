#!/usr/bin/env python3
"""Times a set run (gapseek --set) against a jobs run (gapseek --jobs) of the
same targets over the same page-cached source, alternating them, and prints
the ratio of the wall times pair by pair (median, and the range).

    python3 bench/set_bench.py [--size-mib 1024] [--entries 100] [--runs 5] [--threads 1]
                               [--work DIR] [--gapseek PATH]

The source is random bytes holding every file of the set once; the set has
files of many sizes (1 KiB to 8 MiB), their copies cut at the start, cut at
the end, or absent, listed with MD5s as SIZE CRC32 MD5 NAME lines. The jobs
file holds what the set run seeks: both ends of each cut copy, each absent
file whole, each with its digest and an output file. Copies of the right size
are left out: their mending needs no source, and is no part of the scan.
Builds a release gapseek under build/bench unless --gapseek names one."""

import argparse
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import time
import zlib

from jobs_bench import build


def make_set(work, size, entries, rng):
    """The source with the files in it, the copies, the listing and the jobs file."""
    source = os.path.join(work, "source.img")
    copies = os.path.join(work, "copies")
    shutil.rmtree(copies, ignore_errors=True)
    os.makedirs(copies)
    sizes = [int(1024 * (8192 ** (k / max(1, entries - 1)))) for k in range(entries)]
    rng.shuffle(sizes)
    at = 0
    gap = (size - sum(sizes)) // (entries + 1)
    assert gap > 0, "the source is too small for the set"
    listing, jobs = [], []
    with open(source, "wb") as f:
        for k, n in enumerate(sizes):
            f.write(os.urandom(gap))
            data = os.urandom(n)
            f.write(data)
            name = "file%03d.bin" % k
            crc = "%08x" % zlib.crc32(data)
            md5 = hashlib.md5(data).hexdigest()
            listing.append("%d %s %s %s\n" % (n, crc, md5, name))
            kind = k % 3
            out = os.path.join(work, "out-jobs", name)
            copy = os.path.join(copies, name)
            cut = max(1, n // 4)
            if kind == 0:
                with open(copy, "wb") as c:
                    c.write(data[cut:])
            elif kind == 1:
                with open(copy, "wb") as c:
                    c.write(data[:n - cut])
            if kind == 2:
                jobs.append("missing-end\t\t%d\t%s\t%s\t%s\n" % (n, crc, out, md5))
            else:
                jobs.append("missing-end\t%s\t%d\t%s\t%s\t%s\n" % (copy, n, crc, out, md5))
                jobs.append("missing-start\t%s\t%d\t%s\t%s\t%s\n" % (copy, n, crc, out + ".start", md5))
        f.write(os.urandom(size - f.tell()))
    with open(os.path.join(work, "listing.txt"), "w") as f:
        f.writelines(listing)
    with open(os.path.join(work, "jobs.tsv"), "w") as f:
        f.writelines(jobs)
    return source


def wall(cmd, env):
    start = time.monotonic()
    done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, check=False)
    seconds = time.monotonic() - start
    if done.returncode not in (0, 3):
        raise SystemExit("%s failed with %d: %s" % (cmd[1], done.returncode, done.stderr.decode()))
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--entries", type=int, default=100)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--work", default="/tmp/set-bench")
    parser.add_argument("--gapseek")
    args = parser.parse_args()
    gapseek = args.gapseek or build()
    os.makedirs(args.work, exist_ok=True)
    source = make_set(args.work, args.size_mib << 20, args.entries, random.Random(5))
    env = dict(os.environ, GAPSEEK_THREADS=str(args.threads))
    work = args.work
    set_cmd = [gapseek, "--set", os.path.join(work, "listing.txt"), os.path.join(work, "copies"), source,
               os.path.join(work, "out-set")]
    jobs_cmd = [gapseek, "--jobs", os.path.join(work, "jobs.tsv"), source]
    ratios = []
    for run in range(args.runs):
        for d in ("out-set", "out-jobs"):
            shutil.rmtree(os.path.join(work, d), ignore_errors=True)
            os.makedirs(os.path.join(work, d))
        # Alternated, so that a slower stretch of a shared machine falls on both.
        if run % 2:
            jobs = wall(jobs_cmd, env)
            sets = wall(set_cmd, env)
        else:
            sets = wall(set_cmd, env)
            jobs = wall(jobs_cmd, env)
        ratios.append(sets / jobs)
        print("run %d: set / jobs %.3f" % (run + 1, sets / jobs), flush=True)
    print("set / jobs over %d pairs: median %.3f, range %.3f-%.3f (%d entries, %d MiB, %d thread%s)"
          % (len(ratios), statistics.median(ratios), min(ratios), max(ratios), args.entries, args.size_mib,
             args.threads, "" if args.threads == 1 else "s"))


if __name__ == "__main__":
    main()
